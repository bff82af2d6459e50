/*
 * Exercises BrondelClient from connection to goodbye and checks its return values, failure kinds,
 * listener events, destination files and the packages it sends. The BrondelClientTest fixture runs
 * it mainly against the real server on loopback; the other tests use scripted servers that record
 * packages, answer wrongly, stall or delay. Each conversation goes in the same order: conecta
 * sends a probe, Presenta logs in, then requests follow on that connection. A recurring check is
 * enviaOk after a failure: it succeeds if the conversation is still in step and fails if the
 * client has closed it. Server scripts run beside the test, so shared records need locks and log
 * lines may need waiting for.
 */
#include "BrondelClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Cb_file.h"
#include "Csock_cl.h"
#include "DataTransfer.h"
#include "mardek_port.h"
#include "brondel_prueba.h"
#include "protocolo.h"
#include "servidor_guion.h"
#include "servidor_hostil.h"
#include "sistema_prueba.h"
#include "testutil.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

const char* const kIp = "127.0.0.1";

// Safe for an s shorter than prefijo: compare then sees fewer characters and reports a difference.
// An empty prefix matches any string.
bool empiezaPor(const std::string& s, const std::string& prefijo) {
  return s.compare(0, prefijo.size(), prefijo) == 0;
}

// Names in a directory, sorted.
std::vector<std::string> entradas(const std::string& dir) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(fs::u8path(dir)))
    r.push_back(e.path().filename().u8string());
  std::sort(r.begin(), r.end());
  return r;
}

bool algunaEmpiezaPor(const std::vector<std::string>& lineas, const std::string& prefijo) {
  for (const std::string& l : lineas)
    if (empiezaPor(l, prefijo)) return true;
  return false;
}

// The client against the real server: a BrondelManager per connection, with a provider
// that knows "ana" (key "clave1", root <tmp>/srv/).
class BrondelClientTest : public ::testing::Test {
protected:
  // Both directories must exist before a test starts: srv/ is what the server offers, cli/
  // receives the downloads, so listing cli/ reveals leftovers. The second account uses
  // 31-character texts, the longest that the login message carries.
  void SetUp() override {
    fs::create_directories(raiz() + "sub");
    fs::create_directories(dir.path() + "/cli");
    prov.agrega("ana", "clave1", raiz());
    prov.agrega(std::string(31, 'u'), std::string(31, 'k'), raiz());
    ASSERT_TRUE(srv.arranca());
  }
  std::string raiz() const { return dir.path() + "/srv/"; }
  std::string local(const std::string& nombre) const { return dir.path() + "/cli/" + nombre; }
  // Connected and logged in as ana.
  void entra(BrondelClient& c) {
    ASSERT_TRUE(c.conecta(kIp, srv.puerto()));
    ASSERT_TRUE(c.Presenta("ana", "clave1"));
  }
  std::vector<std::string> lineasServidor() const { return log.lineas("ProcClient"); }

  // The server is declared last and therefore destroyed first, while the provider, the directory
  // and the log capture that it relies on are still alive.
  LogCapture log;
  TempDir dir;
  ProveedorPrueba prov;
  ServidorPrueba srv{&prov};
};

TEST_F(BrondelClientTest, DownloadsSeveralFilesOnOneConnection) {
  struct Caso {
    const char* origen;
    std::size_t tam;
  };
  // Sizes sit on the edges: nothing, one byte, exactly 51200, one byte more, and 3145735, which is
  // 61 times 51200 plus 22535.
  const Caso casos[] = {
      // clang-format off
      {"vacio.bin", 0},           {"uno.bin", 1},
      {"bloque.bin", 51200},      {"bloque-mas-uno.bin", 51201},
      {"sub/grande.bin", 3 * 1024 * 1024 + 7},
      // clang-format on
  };
  BrondelClient c;
  OyentePrueba oyente;
  c.setLisener(&oyente);
  // With no transfer running the client reports 100 percent, so 100 alone does not mean that a
  // download took place.
  EXPECT_EQ(c.getPorcen(), 100);
  entra(c);

  // The expected server log grows along with the steps and is compared whole at the end, so a
  // missing, extra or misplaced line under that tag fails the test.
  std::vector<std::string> esperadas = {"Iniciada Conexion", "Presentado usuario ana"};
  std::uint32_t semilla = 1;
  for (const Caso& caso : casos) {
    // A new seed for each file gives different contents, so bytes left over from the previous
    // download would be noticed.
    std::string datos = bytesAzar(caso.tam, semilla++);
    escribeFichero(raiz() + caso.origen, datos);
    // Keeps just the last path component: "sub/grande.bin" is saved as "grande.bin" directly in
    // cli/, where no sub directory exists.
    std::string destino = local(fs::path(caso.origen).filename().string());
    oyente.limpia();

    EXPECT_TRUE(c.DescargaFile(caso.origen, destino.c_str())) << caso.origen;
    EXPECT_EQ(leeFichero(destino), datos) << caso.origen;
    EXPECT_EQ(c.getPorcen(), 100) << caso.origen;
    // setStatus(0) first, then only rising values, then one finTransfer(true).
    std::vector<std::string> ev = oyente.eventos();
    ASSERT_FALSE(ev.empty()) << caso.origen;
    EXPECT_EQ(ev.front(), "setStatus") << caso.origen;
    EXPECT_EQ(ev.back(), "finTransfer(true)") << caso.origen;
    EXPECT_EQ(oyente.fines().size(), 1u) << caso.origen;
    std::vector<double> est = oyente.estados();
    EXPECT_EQ(est.front(), 0) << caso.origen;
    for (std::size_t i = 1; i < est.size(); ++i)
      EXPECT_GT(est[i], est[i - 1]) << caso.origen << " step " << i;
    EXPECT_LE(est.back(), 100) << caso.origen;
    EXPECT_TRUE(c.enviaOk()) << caso.origen;

    esperadas.push_back("Peticion de descarga de archivo " + raiz() + caso.origen);
    esperadas.push_back("Descarga archivo Exitosa");
  }
  EXPECT_TRUE(c.desconecta());
  // The first goodbye gave up the connection, so a second one has nothing to close and returns
  // false.
  EXPECT_FALSE(c.desconecta());
  esperadas.push_back("Recibida desconexion");
  esperadas.push_back("Se desconecta proceso");
  // The server writes its closing line on its own time, after the client has already returned.
  // Comparing the log without this wait would be a race.
  ASSERT_TRUE(log.espera("Se desconecta proceso", 10000));
  EXPECT_THAT(lineasServidor(), ElementsAreArray(esperadas));
  EXPECT_TRUE(log.lineas("PideFile").empty());   // the client itself logs nothing
}

TEST_F(BrondelClientTest, LoginNeedsAKnownUserAndTheExactKey) {
  struct Caso {
    std::string user;
    std::string key;
    bool entra;
  };
  const Caso casos[] = {
      // clang-format off
      {"ana", "clave1", true},
      {std::string(31, 'u'), std::string(31, 'k'), true},
      {"ana", "CLAVE1", false},
      {"ana", "clave", false},
      {"ana", "", false},
      {"nadie", "clave1", false},
      // clang-format on
  };
  // Each pair gets a fresh client and connection, so an accepted login cannot help a later one.
  // The wrong keys differ in case, in length, or are empty.
  for (const Caso& caso : casos) {
    BrondelClient c;
    ASSERT_TRUE(c.conecta(kIp, srv.puerto())) << caso.user;
    EXPECT_EQ(c.Presenta(caso.user.c_str(), caso.key.c_str()), caso.entra)
        << caso.user << " / " << caso.key;
  }
  // From here on the provider turns away even the pair that was accepted above.
  prov.setNiega(true);
  BrondelClient c;
  ASSERT_TRUE(c.conecta(kIp, srv.puerto()));
  EXPECT_FALSE(c.Presenta("ana", "clave1"));
}

TEST_F(BrondelClientTest, RefusedFileFailsAndTheConversationGoesOn) {
  // This file really exists one level above the root, so the two climbing paths are refused for
  // where they lead and not because nothing is there.
  escribeFichero(dir.path() + "/fuera.bin", "fuera");
  escribeFichero(raiz() + "bueno.bin", "bueno");
  const char* const casos[] = {"falta.bin", "../fuera.bin", "sub/../../fuera.bin", "sub",
                               "/etc/hostname"};
  BrondelClient c;
  OyentePrueba oyente;
  c.setLisener(&oyente);
  entra(c);
  for (const char* origen : casos) {
    std::string destino = local("refusado.bin");
    // Old content makes damage visible: a client that opened the destination for writing before
    // hearing the refusal would have emptied it.
    escribeFichero(destino, "antes");
    oyente.limpia();
    EXPECT_FALSE(c.DescargaFile(origen, destino.c_str())) << origen;
    EXPECT_THAT(oyente.eventos(), ElementsAre("setStatus", "finTransfer(false)")) << origen;
    EXPECT_THAT(oyente.estados(), ElementsAre(0.0)) << origen;
    EXPECT_EQ(leeFichero(destino), "antes") << origen;   // left as it was
    // The file must also be alone in the directory, which rules out a forgotten partial file
    // beside it.
    EXPECT_THAT(entradas(dir.path() + "/cli"), ElementsAre("refusado.bin")) << origen;
    EXPECT_TRUE(c.enviaOk()) << origen;
  }
  EXPECT_TRUE(c.DescargaFile("bueno.bin", local("bueno.bin").c_str()));
  EXPECT_EQ(leeFichero(local("bueno.bin")), "bueno");
}

TEST_F(BrondelClientTest, WithoutSocketNothingIsSentOrOpened) {
  BrondelClient nuevo;
  BrondelClient despedido;
  entra(despedido);
  ASSERT_TRUE(despedido.desconecta());
  // Two ways of having no connection, never opened and already closed, must behave alike.
  BrondelClient* const clientes[] = {&nuevo, &despedido};
  for (BrondelClient* c : clientes) {
    OyentePrueba oyente;
    c->setLisener(&oyente);
    std::string destino = local("nada.bin");
    EXPECT_FALSE(c->DescargaFile("x.bin", destino.c_str()));
    // A download that cannot even start still gives its listener an opening and an ending event,
    // so a listener may count on the pair.
    EXPECT_THAT(oyente.eventos(), ElementsAre("setStatus", "finTransfer(false)"));
    EXPECT_THAT(oyente.estados(), ElementsAre(0.0));
    EXPECT_FALSE(existeFichero(destino));
    EXPECT_FALSE(c->Presenta("ana", "clave1"));
    EXPECT_FALSE(c->enviaOk());
    EXPECT_FALSE(c->desconecta());
    EXPECT_FALSE(c->DescargaDir("sub", local("").c_str()));
    EXPECT_EQ(c->getPorcen(), 100);
  }
}

TEST_F(BrondelClientTest, UnopenableDestinationNeverReachesTheServer) {
  escribeFichero(raiz() + "a.bin", "datos");
  // The first destination lies in a directory that does not exist; the second is itself an
  // existing directory.
  const std::string casos[] = {local("no/existe/a.bin"), dir.path() + "/cli"};
  BrondelClient c;
  OyentePrueba oyente;
  c.setLisener(&oyente);
  entra(c);
  for (const std::string& destino : casos) {
    oyente.limpia();
    EXPECT_FALSE(c.DescargaFile("a.bin", destino.c_str())) << destino;
    EXPECT_THAT(oyente.eventos(), ElementsAre("setStatus", "finTransfer(false)")) << destino;
  }
  // The server answers this probe only after it has read everything sent before it.
  EXPECT_TRUE(c.enviaOk());
  // The failed attempts must leave no trace in the server's log: the destination is tried before
  // the request is sent.
  EXPECT_FALSE(algunaEmpiezaPor(lineasServidor(), "Peticion de descarga de archivo"));
  // Nothing was sent for the failures, so the same connection can still carry a good download.
  EXPECT_TRUE(c.DescargaFile("a.bin", local("a.bin").c_str()));
  EXPECT_EQ(leeFichero(local("a.bin")), "datos");
}

TEST_F(BrondelClientTest, ListenerThatCancelsEndsTheDownload) {
  // 32 MiB keeps the stream going long enough for the listener to be asked; a tiny file could be
  // complete before the first question.
  escribeFichero(raiz() + "grande.bin", bytesAzar(32 * 1024 * 1024, 7));
  BrondelClient c;
  OyentePrueba oyente;
  oyente.cancela = true;
  c.setLisener(&oyente);
  entra(c);
  EXPECT_FALSE(c.DescargaFile("grande.bin", local("grande.bin").c_str()));
  // A pass that cancels reads no progress: only the opening setStatus(0) was passed on.
  EXPECT_THAT(oyente.eventos(), ElementsAre("setStatus", "finTransfer(false)"));
  EXPECT_GE(oyente.preguntas(), 1);
  EXPECT_EQ(c.getPorcen(), 100);
  // The cancellation has to reach the server too, which logs its side of the failure some time
  // after the client returns.
  EXPECT_TRUE(log.espera("Error al descargar archivo", 10000));
}

// A raw server that records every package of every connection and answers through
// responde(index of the package on its connection, package).
class ServidorGrabador {
public:
  // A default-built value means silence. That differs from hay = true with empty bytes, which
  // sends a package of length zero.
  struct Respuesta {
    bool hay = false;      // whether to answer at all
    std::string bytes;     // the answer package
    std::string fichero;   // streamed after the answer when not empty
  };
  struct Conexion {
    int orden;                           // order of acceptance, from 0
    std::vector<std::string> paquetes;   // everything received, in order
  };

  // The script lambda holds this, so the object must stay where it is. Members are initialised in
  // declaration order, which makes the callback, mutex and counters ready before sv exists.
  explicit ServidorGrabador(std::function<Respuesta(int, const std::string&)> f)
      : responde_(std::move(f)), sv([this](Csock_cl* s) { guion(s); }) {}
  bool arranca() { return sv.arranca(); }
  int puerto() const { return sv.puerto(); }
  // Waits up to ms for n connections to have closed; their records by order of acceptance.
  std::vector<Conexion> cerradas(std::size_t n, int ms) {
    std::unique_lock<std::mutex> l(m);
    // A timeout is not reported: the result then simply has fewer than n records, so callers check
    // its size before indexing.
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return cerradas_.size() >= n; });
    std::vector<Conexion> r = cerradas_;
    // Records are stored as connections end, which need not be the order in which they began;
    // sorting lets a test refer to the first connection as index 0.
    std::sort(r.begin(), r.end(),
              [](const Conexion& a, const Conexion& b) { return a.orden < b.orden; });
    return r;
  }

private:
  void guion(Csock_cl* s) {
    Conexion con;
    {
      std::lock_guard<std::mutex> l(m);
      // The number is taken under the lock because several connections may start together. The
      // record itself stays local until the script ends, so filling it needs no lock.
      con.orden = aceptadas++;
    }
    while (esperaPaquete(s, 15000)) {
      // Copied out before the socket is used again for the answer or a stream, so the record does
      // not depend on the receive buffer.
      std::string p(s->buf(), static_cast<std::size_t>(s->len()));
      con.paquetes.push_back(p);
      // The package was just added, so size minus one is its index from 0. The callback runs
      // without the lock held; a test that shares state with it must do its own locking.
      Respuesta r = responde_(static_cast<int>(con.paquetes.size()) - 1, p);
      if (r.hay && !enviaPaquete(s, r.bytes)) break;
      // Streams the file over the same socket right after the answer. t is declared after f and so
      // destroyed before it, which keeps the source alive for as long as the transfer uses it.
      if (!r.fichero.empty()) {
        Cb_file f;
        DataTransfer t;
        if (!f.abre(r.fichero.c_str(), 1, 0, 1) || !t.setData(s, &f) ||
            !t.setMode(1, kBloque, kBuffers) || !t.start())
          break;
        // Waits in slices of 100 ms until the transfer is over, since t and f go out of scope
        // right after and the next package must not be read while it runs.
        while (!t.esperaFin(100)) {
        }
      }
    }
    // Reached on a normal end and after each break above, so a connection whose answer failed is
    // recorded too. Only from here on can cerradas see it.
    std::lock_guard<std::mutex> l(m);
    cerradas_.push_back(con);
    cv.notify_all();
  }

  std::function<Respuesta(int, const std::string&)> responde_;
  std::mutex m;
  std::condition_variable cv;
  int aceptadas = 0;
  std::vector<Conexion> cerradas_;
  ServidorGuion sv;   // last: its scripts stop before the members above go
};

ServidorGrabador::Respuesta responde(const std::string& bytes, const std::string& fichero = "") {
  ServidorGrabador::Respuesta r;
  r.hay = true;
  r.bytes = bytes;
  r.fichero = fichero;
  return r;
}

// Answers the probe of conecta with RESP_OK and the rest as the test says.
ServidorGrabador::Respuesta sondaOk(int n, const std::string& p,
                                    const std::function<ServidorGrabador::Respuesta()>& resto) {
  // Both conditions count: a later probe also carries ID_OK but has a higher index, and goes to
  // the test's own answer.
  if (n == 0 && leeLeI32(p.data()) == ID_OK) return responde(paqueteInt(RESP_OK));
  return resto();
}

TEST(BrondelClientCrudoTest, LoginWithoutAnswerFails) {
  LogCapture log;
  ServidorGrabador srv([](int n, const std::string& p) {
    return sondaOk(n, p, [] { return ServidorGrabador::Respuesta(); });
  });
  ASSERT_TRUE(srv.arranca());
  {
    // The inner block destroys the client, which ends the connection; the server publishes its
    // record only then.
    BrondelClient c;
    // Shortens the wait for an answer to 300 ms, as this login is never answered.
    c.setEsperaRespuesta(300);
    ASSERT_TRUE(c.conecta(kIp, srv.puerto()));
    EXPECT_FALSE(c.Presenta("ana", "clave1"));
  }
  std::vector<ServidorGrabador::Conexion> con = srv.cerradas(1, 10000);
  ASSERT_EQ(con.size(), 1u);
  EXPECT_EQ(con[0].paquetes.size(), 2u);   // the probe and the login; no retry is sent
}

// The probe of conecta (package 0), the login (1), the file request (2) and a later probe
// (3), one at a time, get the case's answer; the others are answered RESP_OK.
TEST(BrondelClientCrudoTest, OnlyExactlyFourBytesOfOkOrNoAreAnAnswer) {
  LogCapture log;
  TempDir dir;
  const std::string origen = dir.file("origen.bin");
  const std::string datos = bytesAzar(200000, 3);
  escribeFichero(origen, datos);
  // Separates failing from closing: a plain refusal fails the step but keeps the connection,
  // whereas a malformed answer does both.
  struct Caso {
    const char* nombre;
    std::string respuesta;
    bool ok;       // the step succeeds
    bool cierra;   // the client closes the connection: the server said what was not due
  };
  // The values with NULs carry explicit lengths. The big-endian one, bytes 00 00 00 02, reads as
  // 33554432 in little-endian order, so it is neither ok nor no.
  const Caso casos[] = {
      // clang-format off
      {"ok", paqueteInt(RESP_OK), true, false},
      {"no", paqueteInt(RESP_NO), false, false},
      {"ok de 8 bytes", paqueteInt(RESP_OK, "XXXX"), false, true},
      {"no de 8 bytes", paqueteInt(RESP_NO, "XXXX"), false, true},
      {"ok y un byte", paqueteInt(RESP_OK, "X"), false, true},
      {"valor 1", paqueteInt(1), false, true},
      {"ok en big-endian", std::string("\0\0\0\x02", 4), false, true},
      {"3 bytes", std::string("\x02\0\0", 3), false, true},
      {"vacio", std::string(), false, true},
      // clang-format on
  };
  const char* const pasos[] = {"conecta", "Presenta", "DescargaFile", "enviaOk"};
  for (const Caso& caso : casos) {
    // Nine answers at four steps make 36 rounds, each with its own server and client. The step
    // number equals the index of the package that gets the odd answer: 0 probe, 1 login, 2 file
    // request, 3 later probe.
    for (int paso = 0; paso < 4; ++paso) {
      const std::string nombre = std::string(caso.nombre) + " / " + pasos[paso];
      ServidorGrabador srv([&](int n, const std::string& p) {
        const bool pideFile = leeLeI32(p.data()) == ID_PIDE_FILE;
        // Other steps get a normal answer. A file request is refused there, so that step 3 reaches
        // its probe without having to take in a stream first.
        if (n != paso) return responde(paqueteInt(pideFile ? RESP_NO : RESP_OK));
        // The file follows only where the request itself is accepted; streaming after a wrong
        // answer would add a second fault to the case.
        return responde(caso.respuesta, pideFile && caso.ok ? origen : "");
      });
      ASSERT_TRUE(srv.arranca()) << nombre;
      BrondelClient c;
      const std::string destino = dir.file("destino.bin");
      // Clears what an earlier round may have downloaded; otherwise the existence check for step 2
      // would see an old file.
      fs::remove(destino);
      bool ok = c.conecta(kIp, srv.puerto());
      // Steps build on each other: each one before the one under test must succeed, and ok ends up
      // holding the result of step paso alone.
      if (paso >= 1) {
        ASSERT_TRUE(ok) << nombre;
        ok = c.Presenta("ana", "clave1");
      }
      if (paso >= 2) {
        ASSERT_TRUE(ok) << nombre;
      }
      if (paso >= 2) ok = c.DescargaFile("origen.bin", destino.c_str());
      if (paso == 3) {
        EXPECT_FALSE(ok) << nombre;   // refused
        ok = c.enviaOk();
      }
      EXPECT_EQ(ok, caso.ok) << nombre;
      if (paso == 2) {
        EXPECT_EQ(existeFichero(destino), caso.ok) << nombre;
        if (caso.ok) {
          EXPECT_EQ(leeFichero(destino), datos) << nombre;
        }
      }
      // For a malformed answer the kind is kFalloFueraDePaso. A plain RESP_NO counts as
      // kFalloSinRespuesta for the probe, and as kFalloRechazo for the login or the file request.
      if (paso != 3 && !caso.ok) {
        const int esperado = caso.cierra ? BrondelClient::kFalloFueraDePaso
                             : paso == 0 ? BrondelClient::kFalloSinRespuesta
                                         : BrondelClient::kFalloRechazo;
        EXPECT_EQ(c.getFallo(), esperado) << nombre;
      }
      // A connection the client closed answers nothing more; a refusal leaves it as it was.
      EXPECT_EQ(c.enviaOk(), !caso.cierra) << nombre;
    }
  }
}

// A lying server puts one package more on the wire after an answer or a stream. It is
// never taken for the answer to the next request: the conversation ends there, and the
// file after it gets its own bytes on a new connection.
TEST(BrondelClientCrudoTest, APackageWhereNoneWasDueEndsTheConversation) {
  LogCapture log;
  TempDir dir;
  // unoOk says whether the first request itself succeeds. The surplus package comes behind a
  // complete reply, so it must not spoil a result already earned.
  struct Caso {
    const char* nombre;
    std::string uno;   // what the request for "uno" gets
    bool unoOk;
  };
  const Caso casos[] = {
      // clang-format off
      {"a refusal after a correct stream", hostil::flujo("UNO") + hostil::respuesta(RESP_NO), true},
      {"a data record after the end record", hostil::flujo("UNO") + hostil::marco("DOS"), true},
      {"an ok after a correct stream", hostil::flujo("UNO") + hostil::respuesta(RESP_OK), true},
      {"a stream after a correct one", hostil::flujo("UNO") + hostil::flujo("DOS"), true},
      {"two refusals", hostil::respuesta(RESP_NO) + hostil::respuesta(RESP_NO), false},
      {"a refusal and a stream", hostil::respuesta(RESP_NO) + hostil::flujo("DOS"), false},
      // clang-format on
  };
  for (const Caso& caso : casos) {
    // Only "uno" brings surplus bytes; "dos" and "tres" would be served correctly. Their failures
    // on the first connection can thus come only from what was left on the wire.
    hostil::Servidor srv([&](std::int32_t, const std::string& path) {
      return path == "uno" ? caso.uno : hostil::flujo(path == "dos" ? "DOS" : "TRES");
    });
    ASSERT_TRUE(srv.arranca()) << caso.nombre;
    BrondelClient c;
    ASSERT_TRUE(c.conecta(kIp, srv.puerto())) << caso.nombre;
    ASSERT_TRUE(c.Presenta("ana", "clave1")) << caso.nombre;
    EXPECT_EQ(c.DescargaFile("uno", dir.file("uno").c_str()), caso.unoOk) << caso.nombre;
    if (caso.unoOk) {
      EXPECT_EQ(leeFichero(dir.file("uno")), "UNO") << caso.nombre;
    }
    // The surplus shows up at this request, not during the one before it. Taking it as an answer
    // could give "dos" the wrong result or the wrong bytes.
    EXPECT_FALSE(c.DescargaFile("dos", dir.file("dos").c_str())) << caso.nombre;
    EXPECT_EQ(c.getFallo(), BrondelClient::kFalloFueraDePaso) << caso.nombre;
    EXPECT_FALSE(existeFichero(dir.file("dos"))) << caso.nombre;
    EXPECT_FALSE(c.enviaOk()) << caso.nombre;
    // The connection is already gone here, so this fails without a file, though the server would
    // have served it properly.
    EXPECT_FALSE(c.DescargaFile("tres", dir.file("tres").c_str())) << caso.nombre;
    EXPECT_FALSE(existeFichero(dir.file("tres"))) << caso.nombre;
    // A new connection brings each file's own bytes.
    ASSERT_TRUE(c.conecta(kIp, srv.puerto())) << caso.nombre;
    ASSERT_TRUE(c.Presenta("ana", "clave1")) << caso.nombre;
    EXPECT_TRUE(c.DescargaFile("tres", dir.file("tres").c_str())) << caso.nombre;
    EXPECT_EQ(leeFichero(dir.file("tres")), "TRES") << caso.nombre;
    // The next round expects "tres" to be missing after its first attempt, so the copies of this
    // round have to go.
    fs::remove(dir.file("uno"));
    fs::remove(dir.file("tres"));
  }
}

TEST(BrondelClientCrudoTest, MessagesHaveTheirWireLayout) {
  LogCapture log;
  TempDir dir;
  // Refusing the file request keeps the conversation to bare packages, with no stream between the
  // ones being compared.
  ServidorGrabador srv([](int, const std::string& p) {
    return responde(paqueteInt(leeLeI32(p.data()) == ID_PIDE_FILE ? RESP_NO : RESP_OK));
  });
  ASSERT_TRUE(srv.arranca());
  BrondelClient c;
  ASSERT_TRUE(c.conecta(kIp, srv.puerto()));
  ASSERT_TRUE(c.Presenta("ana", "clave-secreta"));
  EXPECT_FALSE(c.DescargaFile("sub\\a.txt", dir.file("a.txt").c_str()));
  ASSERT_TRUE(c.enviaOk());
  ASSERT_TRUE(c.desconecta());

  std::vector<ServidorGrabador::Conexion> con = srv.cerradas(1, 10000);
  ASSERT_EQ(con.size(), 1u);
  const std::vector<std::string>& p = con[0].paquetes;
  // Probe, login, file request, probe and goodbye: one package for each call, in call order.
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0], paqueteInt(ID_OK));
  // The user text begins at 4 + 20 = 24 and the key at 4 + 52 = 56. That leaves 32 bytes for each,
  // and 56 + 32 = 88.
  ASSERT_EQ(p[1].size(), 88u);
  EXPECT_EQ(p[1].substr(0, 4), paqueteInt(ID_PRESENTA));
  EXPECT_STREQ(p[1].c_str() + 4 + 20, "ana");
  EXPECT_STREQ(p[1].c_str() + 4 + 52, "clave-secreta");
  // Four bytes of message number and a path field of 256, sent at full size even for a short path.
  // The backslash goes out unchanged; the client does not turn it into a slash.
  ASSERT_EQ(p[2].size(), 260u);
  EXPECT_EQ(p[2].substr(0, 4), paqueteInt(ID_PIDE_FILE));
  EXPECT_STREQ(p[2].c_str() + 4, "sub\\a.txt");
  EXPECT_EQ(p[2].find("clave-secreta"), std::string::npos);   // no leftovers of the login
  EXPECT_EQ(p[3], paqueteInt(ID_OK));
  EXPECT_EQ(p[4], paqueteInt(ID_DESCONECTA));
}

TEST(BrondelClientCrudoTest, OverlongTextsAreRefusedUnsent) {
  LogCapture log;
  TempDir dir;
  ServidorGrabador srv([](int, const std::string& p) {
    return responde(paqueteInt(leeLeI32(p.data()) == ID_PIDE_FILE ? RESP_NO : RESP_OK));
  });
  ASSERT_TRUE(srv.arranca());
  // Pairs around each limit: 31 characters and a NUL fill a 32-byte field, 255 and a NUL fill the
  // 256-byte path. One character more would leave no room for the terminator.
  const std::string t31(31, 'a'), t32(32, 'a'), r255(255, 'r'), r256(256, 'r');
  BrondelClient c;
  OyentePrueba oyente;
  c.setLisener(&oyente);
  ASSERT_TRUE(c.conecta(kIp, srv.puerto()));

  // An overlong user or key only makes the call return false. The event list checked below holds
  // nothing from these two calls, just the pair from the overlong path.
  EXPECT_FALSE(c.Presenta(t32.c_str(), "k"));
  EXPECT_FALSE(c.Presenta("u", t32.c_str()));
  std::string destino = dir.file("d.bin");
  EXPECT_FALSE(c.DescargaFile(r256.c_str(), destino.c_str()));
  EXPECT_THAT(oyente.eventos(), ElementsAre("setStatus", "finTransfer(false)"));
  EXPECT_FALSE(existeFichero(destino));
  // The longest texts that fit go out whole.
  EXPECT_TRUE(c.Presenta(t31.c_str(), t31.c_str()));
  EXPECT_FALSE(c.DescargaFile(r255.c_str(), destino.c_str()));   // refused by the server
  ASSERT_TRUE(c.desconecta());

  std::vector<ServidorGrabador::Conexion> con = srv.cerradas(1, 10000);
  ASSERT_EQ(con.size(), 1u);
  const std::vector<std::string>& p = con[0].paquetes;
  // Seven calls were made but only four packages arrived: probe, login, file request and goodbye.
  // The three overlong calls sent nothing, not even a shortened text.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], paqueteInt(ID_OK));
  EXPECT_EQ(leeLeI32(p[1].data()), ID_PRESENTA);
  EXPECT_EQ(std::string(p[1].c_str() + 4 + 20), t31);
  EXPECT_EQ(std::string(p[1].c_str() + 4 + 52), t31);
  EXPECT_EQ(leeLeI32(p[2].data()), ID_PIDE_FILE);
  EXPECT_EQ(std::string(p[2].c_str() + 4), r255);
  EXPECT_EQ(p[3], paqueteInt(ID_DESCONECTA));
}

TEST(BrondelClientCrudoTest, ReconnectDropsTheOldSocketWithoutGoodbye) {
  LogCapture log;
  ServidorGrabador srv([](int, const std::string&) { return responde(paqueteInt(RESP_OK)); });
  ASSERT_TRUE(srv.arranca());
  BrondelClient c;
  ASSERT_TRUE(c.conecta(kIp, srv.puerto()));
  // Connecting again without a goodbye is allowed; the client lets go of the first socket by
  // itself.
  ASSERT_TRUE(c.conecta(kIp, srv.puerto()));
  ASSERT_TRUE(c.desconecta());
  std::vector<ServidorGrabador::Conexion> con = srv.cerradas(2, 10000);
  ASSERT_EQ(con.size(), 2u);
  // The first connection saw nothing after its probe, so the server learns of the change only from
  // the socket closing.
  EXPECT_THAT(con[0].paquetes, ElementsAre(paqueteInt(ID_OK)));
  EXPECT_THAT(con[1].paquetes, ElementsAre(paqueteInt(ID_OK), paqueteInt(ID_DESCONECTA)));
}

TEST(BrondelClientCrudoTest, NoServerNoConnection) {
  int puerto;
  {
    // Borrows a port by starting a server and destroying it at the end of the block; the number
    // outlives it, and by then nobody should be listening there.
    ServidorGuion cerrado([](Csock_cl*) {});
    ASSERT_TRUE(cerrado.arranca());
    puerto = cerrado.puerto();
  }
  BrondelClient c;
  EXPECT_FALSE(c.conecta(kIp, puerto));
  // The failed socket stays; it carries nothing.
  EXPECT_FALSE(c.enviaOk());
  EXPECT_FALSE(c.Presenta("ana", "clave1"));
}

}   // namespace

namespace {

// Stream packages written by hand (docs/PROTOCOL.md, section 2).
std::string le64(std::uint64_t v) {
  // Lowest byte first: le64(0x1234) gives 34 12 followed by six zero bytes, whatever the byte
  // order of the machine.
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string paqueteFlujo(char tipo, const std::string& cuerpo = "") {
  return std::string(1, tipo) + cuerpo;
}

// A server that answers the probe and the login with RESP_OK and a file request with
// pideFile(socket); then it reads until the client goes.
ServidorGuion::Guion guionDescarga(std::function<void(Csock_cl*)> pideFile) {
  // pideFile is captured by value because the returned script runs long after the function's
  // parameter is gone. When pideFile returns, the loop goes on reading, so a callback that must
  // hold the connection silent has to wait itself.
  return [pideFile](Csock_cl* s) {
    while (esperaPaquete(s, 15000)) {
      std::int32_t id = leeLeI32(s->buf());
      if (id == ID_PIDE_FILE)
        pideFile(s);
      else if (id != ID_DESCONECTA && !enviaPaquete(s, paqueteInt(RESP_OK)))
        return;
    }
  };
}

// A file as it stood: bytes and modification time.
struct Huella {
  std::string bytes;
  fs::file_time_type hora;
};
Huella huella(const std::string& path) {
  // The time is kept along with the bytes, since rewriting a file with identical content would
  // leave the bytes equal.
  return {leeFichero(path), fs::last_write_time(fs::u8path(path))};
}
// Writes path with an old modification time, so that a rewrite would show.
void escribeAntiguo(const std::string& path, const std::string& datos) {
  escribeFichero(path, datos);
  // Moving the time back three hours makes a later write stand out even on a file system with
  // coarse time stamps.
  fs::last_write_time(fs::u8path(path),
                      fs::last_write_time(fs::u8path(path)) - std::chrono::hours(3));
}

}   // namespace

TEST_F(BrondelClientTest, FailedDownloadLeavesTheOldDestinationAsItWas) {
  escribeFichero(raiz() + "grande.bin", bytesAzar(32 * 1024 * 1024, 5));
  // Cases that leave out the last two members get false for them. A non-null pideFile selects a
  // scripted server; the real one is used otherwise.
  struct Caso {
    const char* nombre;
    const char* origen;
    std::function<void(Csock_cl*)> pideFile;   // null: the real server answers
    bool cancela;
    bool discoLleno = false;   // the disk takes no more than 100 000 bytes of any file
    bool estanca = false;      // a stream that stops: the stall limit is 1 s, the fault told
  };
  // After the stream's start the server sends nothing more and keeps the connection.
  auto calla = [](Csock_cl* s) {
    // Swallows whatever the client still sends and returns only when no package comes and the
    // connection is gone, so the silence is never mistaken for a closed socket.
    while (esperaPaquete(s, 100) || s->conectado()) {
    }
  };
  const Caso casos[] = {
      // clang-format off
      {"ruta rechazada", "falta.bin", nullptr, false},
      {"ruta fuera de la raiz", "../keep.txt", nullptr, false},
      {"disco lleno", "grande.bin", nullptr, false, true},
      {"cancelada", "grande.bin", nullptr, true},
      {"sin respuesta", "a.bin", [](Csock_cl*) {}, false},
      {"conexion caida", "a.bin",
       [](Csock_cl* s) {
         enviaPaquete(s, paqueteInt(RESP_OK));
         // 200000 bytes are announced and 51200 sent before the socket closes, which leaves 148800
         // missing.
         enviaPaquete(s, paqueteFlujo('S', le64(200000)));
         enviaPaquete(s, paqueteFlujo('D', std::string(51200, 'x')));
         s->cierra();
       },
       false},
      {"resumen distinto", "a.bin",
       [](Csock_cl* s) {
         enviaPaquete(s, paqueteInt(RESP_OK));
         // The five bytes of "hola!" match the announced length, so the size check passes; only
         // the value in the 'E' record is wrong.
         enviaPaquete(s, paqueteFlujo('S', le64(5)));
         enviaPaquete(s, paqueteFlujo('D', "hola!"));
         enviaPaquete(s, paqueteFlujo('E', le64(0x1234)));
         esperaPaquete(s, 5000);   // the client's C
       },
       false},
      {"abandonada por el servidor", "a.bin",
       [](Csock_cl* s) {
         enviaPaquete(s, paqueteInt(RESP_OK));
         enviaPaquete(s, paqueteFlujo('S', le64(5)));
         // The server gives up after announcing the size, before a single data byte. The socket
         // stays open, so this is told apart from a dropped connection.
         enviaPaquete(s, paqueteFlujo('A'));
         esperaPaquete(s, 5000);
       },
       false},
      {"estancada", "a.bin",
       [&](Csock_cl* s) {
         enviaPaquete(s, paqueteInt(RESP_OK));
         enviaPaquete(s, paqueteFlujo('S', le64(200000)));
         enviaPaquete(s, paqueteFlujo('D', std::string(51200, 'x')));
         calla(s);
       },
       false, false, true},
      {"registro desconocido, luego nada", "a.bin",
       [&](Csock_cl* s) {
         enviaPaquete(s, paqueteInt(RESP_OK));
         enviaPaquete(s, paqueteFlujo('S', le64(5)));
         enviaPaquete(s, paqueteFlujo('Q', "hola!"));
         calla(s);   // the client's C, then no end to step over
       },
       false, false, true},
      // clang-format on
  };
  const std::string destino = local("keep.txt");
  for (const Caso& caso : casos) {
    escribeAntiguo(destino, "lo que habia antes");
    const Huella antes = huella(destino);
    // Owned per round and declared before the client, so the client is destroyed first and its
    // closing lets the script finish.
    std::unique_ptr<ServidorGuion> guion;
    int puerto = srv.puerto();
    if (caso.pideFile) {
      guion.reset(new ServidorGuion(guionDescarga(caso.pideFile)));
      ASSERT_TRUE(guion->arranca()) << caso.nombre;
      puerto = guion->puerto();
    }
    BrondelClient c;
    // The "sin respuesta" case waits this long for an answer that never comes. It is a different
    // limit from the stall wait below, which concerns a stream already begun.
    c.setEsperaRespuesta(500);
    if (caso.estanca) c.setEsperaEstancado(1000);
    OyentePrueba oyente;
    oyente.cancela = caso.cancela;
    c.setLisener(&oyente);
    ASSERT_TRUE(c.conecta(kIp, puerto)) << caso.nombre;
    ASSERT_TRUE(c.Presenta("ana", "clave1")) << caso.nombre;
    {
      // The limit applies to the whole process, so it is confined to this block. Left in place it
      // would also hit the files written for the following cases.
      std::unique_ptr<DiscoLleno> lleno(caso.discoLleno ? new DiscoLleno(100000) : nullptr);
      if (lleno && !lleno->ok()) continue;   // no way to fill the disk here
      EXPECT_FALSE(c.DescargaFile(caso.origen, destino.c_str())) << caso.nombre;
    }
    EXPECT_EQ(oyente.eventos().back(), "finTransfer(false)") << caso.nombre;
    if (caso.estanca) {
      EXPECT_EQ(c.getFallo(), BrondelClient::kFalloEstancada) << caso.nombre;
      EXPECT_FALSE(c.enviaOk()) << caso.nombre << ": the connection is closed";
    }
    // The destination must be untouched, not merely restored: same bytes, same old time, and no
    // second file next to it.
    const Huella despues = huella(destino);
    EXPECT_EQ(despues.bytes, antes.bytes) << caso.nombre;
    EXPECT_TRUE(despues.hora == antes.hora) << caso.nombre;
    EXPECT_THAT(entradas(dir.path() + "/cli"), ElementsAre("keep.txt")) << caso.nombre;
  }
}

TEST_F(BrondelClientTest, CompleteDownloadReplacesTheDestinationWhole) {
  const std::string datos = bytesAzar(3 * 51200 + 11, 9);
  escribeFichero(raiz() + "a.bin", datos);
  const std::string destino = local("a.bin");
  // The old contents are longer (256000 bytes against the new 153611), shorter and empty. The long
  // one would leave a tail behind if the new bytes were just written over it.
  const std::string antes[] = {bytesAzar(5 * 51200, 1), "corto", ""};
  BrondelClient c;
  entra(c);
  for (const std::string& viejo : antes) {
    escribeAntiguo(destino, viejo);
    EXPECT_TRUE(c.DescargaFile("a.bin", destino.c_str())) << viejo.size();
    EXPECT_EQ(leeFichero(destino), datos) << viejo.size();
    EXPECT_THAT(entradas(dir.path() + "/cli"), ElementsAre("a.bin")) << viejo.size();
  }
}

// The server answers the first file request only after the client has given up on it.
TEST(BrondelClientCrudoTest, LateAnswerIsNeverTakenForTheNextRequest) {
  LogCapture log;
  TempDir dir;
  escribeFichero(dir.file("a.bin"), "los bytes de A");
  escribeFichero(dir.file("b.bin"), "los bytes de B");
  // Declared before the server, so they outlive the script that waits on them. sueltaA is read and
  // written only under m.
  std::mutex m;
  std::condition_variable cv;
  bool sueltaA = false;
  ServidorGrabador srv([&](int, const std::string& p) {
    if (leeLeI32(p.data()) != ID_PIDE_FILE) return responde(paqueteInt(RESP_OK));
    // The path starts right after the four-byte message number and ends at its NUL, so the padding
    // is left out.
    std::string pedido(p.c_str() + 4);
    if (pedido == "a.bin") {
      std::unique_lock<std::mutex> l(m);
      // Holds back the answer for "a.bin" until the test lets go. The limit of 20 seconds keeps
      // the script from hanging for good if the test stops before that point.
      cv.wait_for(l, std::chrono::seconds(20), [&] { return sueltaA; });
    }
    return responde(paqueteInt(RESP_OK), dir.file(pedido));
  });
  ASSERT_TRUE(srv.arranca());
  BrondelClient c;
  c.setEsperaRespuesta(300);
  ASSERT_TRUE(c.conecta(kIp, srv.puerto()));
  ASSERT_TRUE(c.Presenta("ana", "clave1"));
  EXPECT_FALSE(c.DescargaFile("a.bin", dir.file("a-copia.bin").c_str()));
  {
    // Released only after the client's 300 ms have run out, so the answer for A is certainly late.
    std::lock_guard<std::mutex> l(m);
    sueltaA = true;
    cv.notify_all();
  }
  // If the client still read from the old connection, the bytes of A could end up in the copy of
  // B. It has to fail instead, without creating a file.
  EXPECT_FALSE(c.DescargaFile("b.bin", dir.file("b-copia.bin").c_str()));
  EXPECT_FALSE(existeFichero(dir.file("b-copia.bin")));
  EXPECT_FALSE(c.enviaOk());
  // The connection ended with the missing answer: B was never asked on it.
  std::vector<ServidorGrabador::Conexion> con = srv.cerradas(1, 10000);
  ASSERT_EQ(con.size(), 1u);
  // Probe, login and the request for A. A fourth package would mean that B had been asked on a
  // connection already given up.
  ASSERT_EQ(con[0].paquetes.size(), 3u);
  EXPECT_STREQ(con[0].paquetes[2].c_str() + 4, "a.bin");
  // A new connection works again.
  ASSERT_TRUE(c.conecta(kIp, srv.puerto()));
  EXPECT_TRUE(c.DescargaFile("b.bin", dir.file("b-copia.bin").c_str()));
  EXPECT_EQ(leeFichero(dir.file("b-copia.bin")), "los bytes de B");
}

namespace {

// Between the client and a server: every package from the client goes on at once; the
// server's first package after a client package (an answer) is held back retrasoMs, and
// what follows it queues behind it. Answers from number silencioDesde on (counting from 0)
// are dropped. clientesIdos() counts connections that the client closed.
class Retardador {
public:
  // A negative silencioDesde means that no answer is dropped. As the script lambda holds this, the
  // object must not move while serving.
  Retardador(int puertoServidor, int retrasoMs, int silencioDesde)
      : puerto_(puertoServidor),
        retraso_(retrasoMs),
        silencio_(silencioDesde),
        sv_([this](Csock_cl* s) { reenvia(s); }) {}
  bool arranca() { return sv_.arranca(); }
  int puerto() const { return sv_.puerto(); }
  int clientesIdos() const { return idos_; }

private:
  using Reloj = std::chrono::steady_clock;
  // Opens a separate connection to the server for each client and serves both directions in one
  // loop, polling each side for 1 ms in turn. Packages for the client wait in cola with the moment
  // they are due.
  void reenvia(Csock_cl* cli) {
    Csock_cl srv;
    if (srv.conectar(kIp, puerto_) != 0) return;
    std::deque<std::pair<Reloj::time_point, std::string>> cola;
    Reloj::time_point ultimo = Reloj::now();
    bool respuesta = false;   // the next server package answers the client
    bool callado = false;
    int respuestas = 0;
    while (!leeFlag(cli->flag())) {
      if (cli->recibePackageMs(1)) {
        if (!enviaPaquete(&srv, std::string(cli->buf(), static_cast<std::size_t>(cli->len()))))
          break;
        // Marks the next server package as an answer. Without it the packages of a stream would
        // each be delayed and counted as answers.
        respuesta = true;
      } else if (!cli->conectado()) {
        // Counted only when the client's side is found closed; leaving the loop because the server
        // went does not count.
        ++idos_;
        break;
      }
      if (srv.recibePackageMs(1)) {
        if (respuesta) {
          // With silencio_ = 1 the probe's answer is number 0 and passes, while the login's is
          // number 1 and is dropped. callado then holds for packages behind that answer until
          // another answer is due.
          callado = silencio_ >= 0 && respuestas >= silencio_;
          ++respuestas;
          respuesta = false;
          // Sets the earliest moment for the answer and for what follows. A package arriving
          // sooner takes that same moment and queues behind it; one arriving later is due at once.
          ultimo = Reloj::now() + std::chrono::milliseconds(retraso_);
        }
        if (!callado)
          cola.emplace_back(std::max(ultimo, Reloj::now()),
                            std::string(srv.buf(), static_cast<std::size_t>(srv.len())));
      } else if (!srv.conectado() && cola.empty()) {
        // Leaves only once the queue is empty, so packages still being held back reach the client
        // even if the server has already closed.
        break;
      }
      // Due times never go down along the queue, so looking at the front is enough and the order
      // is kept.
      while (!cola.empty() && cola.front().first <= Reloj::now()) {
        if (!enviaPaquete(cli, cola.front().second)) return;
        cola.pop_front();
      }
    }
  }

  int puerto_;
  int retraso_;
  int silencio_;
  // Atomic because the script raises it while the test thread polls it.
  std::atomic<int> idos_{0};
  ServidorGuion sv_;   // last: stopped before the members above go
};

}   // namespace

TEST_F(BrondelClientTest, SlowLinkWorksAndASilentOneEndsTheConversation) {
  const std::string datos = bytesAzar(300000, 4);
  escribeFichero(raiz() + "a.bin", datos);
  {
    // Each answer arrives a second late, which the client's default wait has to bear at the probe,
    // the login, the file request and the last probe.
    Retardador lento(srv.puerto(), 1000, -1);
    ASSERT_TRUE(lento.arranca());
    BrondelClient c;   // the default answer wait
    ASSERT_TRUE(c.conecta(kIp, lento.puerto()));
    ASSERT_TRUE(c.Presenta("ana", "clave1"));
    ASSERT_TRUE(c.DescargaFile("a.bin", local("a.bin").c_str()));
    EXPECT_EQ(leeFichero(local("a.bin")), datos);
    EXPECT_TRUE(c.enviaOk());
    EXPECT_TRUE(c.desconecta());
  }
  // The answer to the probe, the login or the file request never comes.
  for (int callaDesde = 0; callaDesde < 3; ++callaDesde) {
    Retardador mudo(srv.puerto(), 0, callaDesde);
    ASSERT_TRUE(mudo.arranca());
    const std::string destino = local("mudo.bin");
    escribeAntiguo(destino, "antes");
    const Huella antes = huella(destino);
    BrondelClient c;
    c.setEsperaRespuesta(500);
    // The list is evaluated from left to right and && skips the rest, so nothing is tried beyond
    // the first unanswered step. For callaDesde = 1 conecta succeeds, Presenta runs and fails, and
    // the download is not attempted: true, false, false.
    const bool pasos[] = {c.conecta(kIp, mudo.puerto()),
                          callaDesde >= 1 && c.Presenta("ana", "clave1"),
                          callaDesde >= 2 && c.DescargaFile("a.bin", destino.c_str())};
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(pasos[i], i < callaDesde) << "silent from " << callaDesde << ", step " << i;
    EXPECT_FALSE(c.enviaOk()) << callaDesde;
    EXPECT_FALSE(c.Presenta("ana", "clave1")) << callaDesde;
    // Up to 1000 rounds of 10 ms, about ten seconds, for the relay to notice that the client has
    // closed. c is still alive here, so the closing cannot come from its destructor.
    for (int i = 0; i < 1000 && mudo.clientesIdos() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(mudo.clientesIdos(), 1) << callaDesde;   // the client closed the connection
    EXPECT_EQ(huella(destino).bytes, antes.bytes) << callaDesde;
    EXPECT_TRUE(huella(destino).hora == antes.hora) << callaDesde;
  }
}
