// The connection process against peers that try to starve the server or to leave a root:
// real BrondelManager objects behind a real listener, over loopback.
#include "BrondelManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Cb_file.h"
#include "Csock_cl.h"
#include "Csock_svThread.h"
#include "DataTransfer.h"
#include "brondel_prueba.h"
#include "codigo_le.h"
#include "mardek_port.h"
#include "protocolo.h"
#include "servidor_guion.h"
#include "sistema_prueba.h"
#include "testutil.h"

namespace fs = std::filesystem;
using ::testing::Contains;

namespace {

// What one finished connection process left behind.
struct Final {
  int capacidad = 0;   // bytes of its socket's receive buffer when run returned
};

// A real BrondelManager per connection, with the settings a test chooses, recording what
// each one leaves behind.
class Fabrica : public Cescucha_sock_sv {
public:
  // The provider is kept as a bare pointer and handed to a BrondelManager in each connection's
  // run, so it has to outlive the server that uses this factory.
  explicit Fabrica(IDataUserProvider* p) : provider_(p) {}
  // Both settings are read without the lock when a connection starts, so a test sets them before
  // the server begins to listen.
  int plazoMs = BrondelManager::kPlazoPresentacionMs;
  int pausaMs = BrondelManager::kPausaRechazoMs;

  Cproceso_cliente* crea_proceso(int* flag) override { return new Proceso(this, flag); }

  // Waits on a running total: finales_ never shrinks, so a caller passes how many connections
  // should have ended since the factory was made, not since its last call. False means the time
  // ran out first.
  bool esperaFinales(std::size_t n, int ms = 30000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return finales_.size() >= n; });
  }
  // Returns a copy made under the lock, so a caller can look at back() while other connections are
  // still ending.
  std::vector<Final> finales() {
    std::lock_guard<std::mutex> l(m_);
    return finales_;
  }

private:
  struct Proceso : Cproceso_cliente {
    Proceso(Fabrica* f, int* flag) : f_(f), flag_(flag) {}
    void run() override {
      BrondelManager m;
      m.provider = f_->provider_;
      m.disconnectFlag = flag_;
      m.sock = sock;
      m.setPlazoPresentacion(f_->plazoMs);
      m.setPausaRechazo(f_->pausaMs);
      m.run();
      // Measured after run has returned, so it shows what the process left behind and not the peak
      // it reached on the way.
      Final fin;
      fin.capacidad = sock->capacidad();
      std::lock_guard<std::mutex> l(f_->m_);
      f_->finales_.push_back(fin);
      f_->cv_.notify_all();
    }
    Fabrica* f_;
    int* flag_;
  };

  IDataUserProvider* provider_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Final> finales_;
};

// Just the four length bytes, so a test can announce a size that the bytes it sends afterwards do
// not match.
std::string cabecera(std::uint32_t n) {
  std::string c(4, '\0');
  ponLe32(&c[0], n);
  return c;
}

// After the 4-byte id come 84 zero bytes, with the name at offset 20 and the key at 52, which
// leaves 32 bytes for either. Shorter texts stay zero-terminated by the fill; nothing checks the
// length here, so callers must keep within it.
std::string login(const std::string& nombre, const std::string& clave) {
  std::string p = paqueteInt(ID_PRESENTA, std::string(84, '\0'));
  std::memcpy(&p[4 + 20], nombre.data(), nombre.size());
  std::memcpy(&p[4 + 52], clave.data(), clave.size());
  return p;
}

// The path field has a fixed size, kLenPath, and is zero-filled, so ruta must be shorter than
// that. An empty ruta copies nothing and leaves a field of zeros, which is how the root itself is
// listed.
std::string pide(std::int32_t id, const std::string& ruta) {
  std::string p = paqueteInt(id, std::string(kLenPath, '\0'));
  std::memcpy(&p[4], ruta.data(), ruta.size());
  return p;
}

const std::string kOk = paqueteInt(RESP_OK);
const std::string kNo = paqueteInt(RESP_NO);

// Waits until the server has closed s (a bounded wait; packages that still come are read).
bool esperaCierre(Csock_cl* s, int ms = 30000) {
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < fin) {
    // The short receive paces the loop and takes in what is still arriving; roto is looked at
    // after it, so a close that follows some last packages is noticed too.
    s->recibePackageMs(20);
    if (s->roto()) return true;
  }
  return false;
}

// Sends one package and returns the whole reply. "(nada)" covers both a failed send and no reply
// in time, and as it equals neither kOk nor kNo, a comparison fails with a readable value.
std::string pregunta(Csock_cl* s, const std::string& p, int ms = 20000) {
  if (!enviaPaquete(s, p) || !esperaPaquete(s, ms)) return "(nada)";
  // Built with an explicit length because replies are binary and may hold zero bytes.
  return std::string(s->buf(), static_cast<std::size_t>(s->len()));
}

class BrondelManagerHostilTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The root lies one level below the temporary directory, so a test can place files beside it
    // that are outside the root yet still cleaned up with it.
    raiz = dir.path() + "/raiz";
    fs::create_directories(raiz);
    proveedor.agrega("ana", "Secreta1", raiz);
  }
  // Kept out of SetUp so that a test can change fab or add users first. Port 0 lets the system
  // pick a free one, which conecta then asks for. A failed ASSERT here leaves this function but
  // not the calling test.
  void arranca() {
    sv.reset(new Csock_svThread);
    sv->escucha = &fab;
    ASSERT_NE(0, sv->liseningThread(0, "127.0.0.1", 1, 41));
  }
  std::unique_ptr<Csock_cl> conecta() {
    std::unique_ptr<Csock_cl> c(new Csock_cl);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(0, c->conectar("127.0.0.1", sv->puerto()));
    return c;
  }
  // Downloads ruta over c (logged in): the file's bytes, or "(no)" when refused.
  std::string descarga(Csock_cl* c, const std::string& ruta) {
    // File and transfer are made ready before the request goes out, because after the kOk reply
    // the file's data comes over this same connection. f is declared before t so that it is
    // destroyed after it.
    Cb_file f;
    DataTransfer t;
    EXPECT_TRUE(t.setData(c, &f));
    EXPECT_TRUE(t.setMode(0, kBloque, kBuffers));
    const std::string destino = dir.file("copia");
    EXPECT_NE(0, f.abre(destino.c_str(), 2, 1, 0));
    if (pregunta(c, pide(ID_PIDE_FILE, ruta)) != kOk) return "(no)";
    EXPECT_TRUE(t.start());
    while (t.currando()) t.esperaFin(10);
    // Closed before the copy is read back, so the comparison sees everything that was written.
    f.cierra();
    EXPECT_FALSE(t.isCanceled()) << ruta;
    return leeFichero(destino);
  }
  // Lists ruta over c: "files|dirs" with names separated by spaces, or "(no)".
  std::string lista(Csock_cl* c, const std::string& ruta) {
    if (pregunta(c, pide(ID_GET_FILES, ruta)) != kOk) return "(no)";
    std::string r;
    // Four packages follow the kOk. Those at i = 1 and i = 3 carry the file and directory names;
    // the two before them are received and dropped.
    for (int i = 0; i < 4; ++i) {
      if (!esperaPaquete(c, 20000)) return "(corto)";
      if (i % 2 == 1) {
        std::string bloque(c->buf(), static_cast<std::size_t>(c->len()));
        // Names end in a zero byte, and turning each into a space leaves one after the last name
        // too: a block "f.txt\0" followed by an empty one gives "f.txt |".
        for (char& ch : bloque)
          if (ch == '\0') ch = ' ';
        r += bloque + (i == 1 ? "|" : "");
      }
    }
    return r;
  }

  TempDir dir;
  std::string raiz;
  LogCapture log;
  ProveedorPrueba proveedor;
  // Must come after proveedor, whose address it takes, and before sv. Members are destroyed in
  // reverse order, so the server goes first and the factory and provider its processes point to
  // are still there.
  Fabrica fab{&proveedor};
  std::unique_ptr<Csock_svThread> sv;   // last: stopped before what its processes use
};

}   // namespace

TEST_F(BrondelManagerHostilTest, AnnouncedLengthsOverTheLimitEndTheConnection) {
  arranca();
  // From one byte over the limit up to the largest 32-bit value, which would be -1 if it were ever
  // taken as signed.
  const std::uint32_t largos[] = {Csock_cl::kMaxPackageServidor + 1, 1u << 20, 16u << 20,
                                  0xFFFFFFFFu};
  std::size_t n = 0;
  // The same lengths are tried before and after a login, since the limit must hold in both states.
  for (bool presentado : {false, true}) {
    for (std::uint32_t largo : largos) {
      auto c = conecta();
      if (presentado) {
        ASSERT_EQ(kOk, pregunta(c.get(), login("ana", "Secreta1")));
      }
      // Just 1000 bytes follow the header, far fewer than announced, so the server has to decide
      // on the length alone and not wait for the rest.
      std::string p = cabecera(largo) + std::string(1000, 'x');
      ASSERT_EQ(1, c->enviaCrudo(p.data(), static_cast<int>(p.size())));
      EXPECT_TRUE(esperaCierre(c.get())) << largo << " " << presentado;
      // Waiting for this connection's end before opening the next makes back() below surely its
      // own record.
      ASSERT_TRUE(fab.esperaFinales(++n)) << largo;
      EXPECT_LE(fab.finales().back().capacidad, Csock_cl::kReposoServidor) << largo;
      EXPECT_THAT(log.lineas("Csock_cl"),
                  Contains("Paquete demasiado grande: " + std::to_string(largo) + " bytes"));
    }
  }
  // The largest package a server takes is answered, and leaves only the resting buffer.
  auto c = conecta();
  // The id takes 4 bytes of the package, so a filler of kMaxPackageServidor - 4 lands exactly on
  // the limit.
  EXPECT_EQ(kOk, pregunta(c.get(),
                          paqueteInt(ID_OK, std::string(Csock_cl::kMaxPackageServidor - 4, 'p'))));
  EXPECT_EQ(kOk, pregunta(c.get(), paqueteInt(ID_OK)));
  // Ends run on the server side; without it there would be no final record to wait for.
  ASSERT_TRUE(enviaPaquete(c.get(), paqueteInt(ID_DESCONECTA)));
  ASSERT_TRUE(fab.esperaFinales(++n));
  EXPECT_LE(fab.finales().back().capacidad, Csock_cl::kReposoServidor);
}

TEST_F(BrondelManagerHostilTest, ConnectionsThatDoNotLogInAreEndedAtTheDeadline) {
  fab.plazoMs = 300;
  arranca();
  auto callada = conecta();
  auto sondea = conecta();
  auto presentada = conecta();
  ASSERT_EQ(kOk, pregunta(presentada.get(), login("ana", "Secreta1")));
  // Probes are answered but do not extend the deadline; the logged-in one stays served.
  int respuestas = 0;
  // Ends when the server closes the connection. The cap on replies keeps the test from looping
  // forever if the deadline were never applied.
  while (!sondea->roto() && respuestas < 100000) {
    if (pregunta(sondea.get(), paqueteInt(ID_OK), 2000) == kOk) ++respuestas;
  }
  EXPECT_TRUE(sondea->roto());
  EXPECT_GT(respuestas, 0);
  EXPECT_TRUE(esperaCierre(callada.get()));
  // Two, not three: the logged-in connection must still be running. Once both records are in,
  // their log lines have been written as well.
  ASSERT_TRUE(fab.esperaFinales(2));
  std::vector<std::string> l = log.lineas("ProcClient");
  EXPECT_EQ(2, std::count(l.begin(), l.end(), "Sobrepasado plazo de presentacion"));
  // Longer than the whole 300 ms deadline, so the logged-in connection is certainly past it when
  // it is asked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(kOk, pregunta(presentada.get(), paqueteInt(ID_OK)));
  EXPECT_FALSE(presentada->roto());
}

TEST_F(BrondelManagerHostilTest, OneAddressGetsAtMostItsShareOfConnections) {
  arranca();
  std::vector<std::unique_ptr<Csock_cl>> de1;
  for (int i = 0; i < Csock_svThread::kMaxPorDireccionDefecto; ++i) {
    de1.push_back(conecta());
    // The answered probe proves that this connection was accepted and is being served before the
    // next one opens, so the one after the loop is surely the one too many.
    ASSERT_EQ(kOk, pregunta(de1.back().get(), paqueteInt(ID_OK))) << i;
  }
  auto sobra = conecta();
  EXPECT_TRUE(esperaCierre(sobra.get()));
  // The 64 is written out, so this text has to change together with kMaxPorDireccionDefecto.
  EXPECT_TRUE(log.espera("Conexion rechazada de 127.0.0.1: limite de 64 por direccion", 20000));

  // Another loopback address is still served, and gets its own share.
  mk_sock_t s = conectaDesde("127.0.0.2", sv->puerto());
  // Some systems give loopback just 127.0.0.1. Skipping leaves the test at this point, so the
  // check further down that a place is freed does not run there either.
  if (s == MK_SOCK_INVALIDO) GTEST_SKIP() << "no second loopback address here";
  Csock_cl otra;
  otra.adopta(s);
  EXPECT_EQ(kOk, pregunta(&otra, paqueteInt(ID_OK)));
  EXPECT_THAT(log.lineas("Csock_svThread"), Contains("Conexion aceptada de 127.0.0.2"));

  // Once one from the full address leaves, there is room for it again.
  de1.back()->cierra();
  de1.pop_back();
  std::unique_ptr<Csock_cl> vuelta;
  // The server notices the closed connection on its own thread, some time after cierra, so the
  // first attempts may still be refused. Replacing vuelta drops the refused one before the next
  // try.
  for (int intento = 0; intento < 200; ++intento) {
    vuelta = conecta();
    if (pregunta(vuelta.get(), paqueteInt(ID_OK), 2000) == kOk) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(vuelta->roto());
}

TEST_F(BrondelManagerHostilTest, RefusedLoginsWaitOnTheirOwnThreadAndNameTheAddress) {
  // A long pause, so that the other connection's exchange surely fits inside it.
  fab.pausaMs = 3000;
  // The stored key is empty, and the login below sends an empty one that matches it; it must be
  // refused all the same.
  proveedor.agrega("vacia", "", raiz);
  arranca();
  struct Caso {
    const char* nombre;
    const char* clave;
    const char* linea;
  };
  const Caso casos[] = {
      // clang-format off
      {"bob", "x", "Error al pillar datos de usuario: bob"},
      {"ana", "mala", "Clave erronea para usuario ana"},
      {"vacia", "", "Clave vacia para usuario vacia"},
      // clang-format on
  };
  std::size_t n = 0;
  for (const Caso& c : casos) {
    auto guesser = conecta();
    auto bueno = conecta();
    // Taken before the login is sent, so the time measured includes the whole pause and cannot
    // come out short.
    const auto antes = std::chrono::steady_clock::now();
    ASSERT_TRUE(enviaPaquete(guesser.get(), login(c.nombre, c.clave)));
    // Meanwhile another connection logs in and is served.
    EXPECT_EQ(kOk, pregunta(bueno.get(), login("ana", "Secreta1")));
    EXPECT_EQ(kOk, pregunta(bueno.get(), paqueteInt(ID_OK)));
    // A wait of 0 just polls: nothing may have come for the refused login while the other
    // connection was served twice. If refusals paused on a shared thread, the two exchanges above
    // would have had to wait for it.
    EXPECT_EQ(0, guesser->recibePackageMs(0)) << "answered before the other was served";
    ASSERT_TRUE(esperaPaquete(guesser.get(), 30000)) << c.nombre;
    EXPECT_EQ(kNo, std::string(guesser->buf(), 4));
    EXPECT_GE(std::chrono::steady_clock::now() - antes, std::chrono::milliseconds(3000));
    EXPECT_TRUE(esperaCierre(guesser.get()));
    ASSERT_TRUE(enviaPaquete(bueno.get(), paqueteInt(ID_DESCONECTA)));
    // Both connections of the case end, the refused one by the server and the other by
    // ID_DESCONECTA, so the total grows by two.
    n += 2;
    ASSERT_TRUE(fab.esperaFinales(n));
    EXPECT_THAT(log.lineas("ProcClient"), Contains(c.linea));
  }
  std::vector<std::string> l = log.lineas("Csock_cl");
  // One for each refused case; the three good logins made alongside must not add to it.
  EXPECT_EQ(3, std::count(l.begin(), l.end(), "Presentacion rechazada desde 127.0.0.1"));
}

// A provider whose lookup answers as told, while its old lookup would let everyone in with
// the key "abierta": a login that came through the old one would show.
class BuscadorPrueba : public IDataUserProvider, public IBuscadorUsuarios {
public:
  explicit BuscadorPrueba(std::string raiz) : raiz_(std::move(raiz)) {}
  // Atomic because the test sets it from its own thread while the server's threads read it; the
  // counter below is shared the other way round.
  std::atomic<Busqueda> respuesta{Busqueda::noDisponible};
  std::atomic<int> antiguas{0};

  bool getDataUser(DataUser* user, char* rootPath) override {
    ++antiguas;
    // Differs from the "guardada" of the new lookup, so the key that gets in tells which of the
    // two was asked.
    std::snprintf(user->clave, sizeof user->clave, "abierta");
    std::snprintf(rootPath, static_cast<std::size_t>(kLenRoot), "%s/", raiz_.c_str());
    return true;
  }
  bool getServer(char*, int*) override { return false; }
  Busqueda buscaUsuario(DataUser* user, char* claveGuardada, char* rootPath) override {
    // Read once, so the value tested and the value returned are the same. Unless it is encontrado,
    // the output buffers stay untouched.
    Busqueda b = respuesta;
    if (b != Busqueda::encontrado) return b;
    user->id = 3;
    std::snprintf(claveGuardada, kLenClaveGuardada, "guardada");
    std::snprintf(rootPath, static_cast<std::size_t>(kLenRoot), "%s/", raiz_.c_str());
    return b;
  }

private:
  std::string raiz_;
};

TEST_F(BrondelManagerHostilTest, AStoreThatCannotAnswerRefusesAfterThePause) {
  BuscadorPrueba buscador(raiz);
  Fabrica fab2(&buscador);
  fab2.pausaMs = 1500;
  Csock_svThread sv2;
  sv2.escucha = &fab2;
  ASSERT_NE(0, sv2.liseningThread(0, "127.0.0.1", 1, 41));
  struct Caso {
    const char* nombre;
    Busqueda respuesta;
    const char* clave;
    bool entra;
    const char* linea;
    const char* otraLinea;   // also written, after linea
  };
  const Caso casos[] = {
      // clang-format off
      {"store down", Busqueda::noDisponible, "abierta", false, "Base de usuarios no disponible para usuario ana", "Error al pillar datos de usuario: ana"},
      {"unknown", Busqueda::desconocido, "abierta", false, "Error al pillar datos de usuario: ana", nullptr},
      {"found, old key", Busqueda::encontrado, "abierta", false, "Clave erronea para usuario ana", nullptr},
      {"found", Busqueda::encontrado, "guardada", true, "Presentado usuario ana", nullptr},
      // clang-format on
  };
  std::size_t n = 0;
  for (const Caso& c : casos) {
    log.limpia();
    buscador.respuesta = c.respuesta;
    std::unique_ptr<Csock_cl> s(new Csock_cl);
    ASSERT_EQ(0, s->conectar("127.0.0.1", sv2.puerto())) << c.nombre;
    const auto antes = std::chrono::steady_clock::now();
    ASSERT_TRUE(enviaPaquete(s.get(), login("ana", c.clave))) << c.nombre;
    ASSERT_TRUE(esperaPaquete(s.get(), 30000)) << c.nombre;
    const auto despues = std::chrono::steady_clock::now();
    EXPECT_EQ(c.entra ? kOk : kNo, std::string(s->buf(), 4)) << c.nombre;
    if (c.entra) {
      ASSERT_TRUE(enviaPaquete(s.get(), paqueteInt(ID_DESCONECTA))) << c.nombre;
    } else {
      EXPECT_GE(despues - antes, std::chrono::milliseconds(1500)) << c.nombre;
      EXPECT_TRUE(esperaCierre(s.get())) << c.nombre;
    }
    ASSERT_TRUE(fab2.esperaFinales(++n)) << c.nombre;
    std::vector<std::string> l = log.lineas("ProcClient");
    EXPECT_EQ(1, std::count(l.begin(), l.end(), std::string(c.linea))) << c.nombre;
    if (c.otraLinea) {
      auto i = std::find(l.begin(), l.end(), std::string(c.linea));
      ASSERT_TRUE(i != l.end() && i + 1 != l.end()) << c.nombre;
      EXPECT_EQ(*(i + 1), c.otraLinea) << c.nombre;
    }
    for (const char* otra : {"Base de usuarios no disponible", "Error al pillar datos",
                             "Clave erronea", "Presentado usuario"}) {
      if (std::string(c.linea).rfind(otra, 0) == 0) continue;
      if (c.otraLinea && std::string(c.otraLinea).rfind(otra, 0) == 0) continue;
      for (const std::string& x : l) EXPECT_EQ(std::string::npos, x.find(otra)) << c.nombre;
    }
  }
  EXPECT_EQ(0, buscador.antiguas.load()) << "a provider with the new lookup is asked through it";
}

TEST_F(BrondelManagerHostilTest, RootsConfineLinks) {
  // raiz/dentro.txt, raiz/sub/f.txt, and outside it fuera/secreto.
  const std::string fuera = dir.path() + "/fuera";
  fs::create_directories(fuera);
  fs::create_directories(raiz + "/sub");
  escribeFichero(raiz + "/dentro.txt", "dentro");
  escribeFichero(raiz + "/sub/f.txt", "sub");
  escribeFichero(fuera + "/secreto", "secreto");
  struct Enlace {
    const char* nombre;
    // Written into the link as it stands, so a relative target counts from the link's own
    // directory: "../../fuera" in raiz/sub climbs to the directory that holds raiz, and so reaches
    // fuera.
    std::string destino;
    // Some systems, Windows among them, have separate links for files and for directories, so the
    // kind is stated here even for targets outside the root.
    bool dir;
  };
  const Enlace enlaces[] = {
      // clang-format off
      {"rel", "dentro.txt", false},
      {"abs", raiz + "/sub/f.txt", false},
      {"subrel", "sub", true},
      {"sube", "sub/../dentro.txt", false},
      {"escapa", "../fuera/secreto", false},
      {"escapaabs", fuera + "/secreto", false},
      {"dirfuera", fuera, true},
      {"sub/atras", "../../fuera", true},
      {"colgado", "no-existe", false},
      // Absolute targets are walked one component at a time below the root:
      {"absdir", raiz + "/sub", true},
      {"bucle", raiz + "/bucle", false},
      // clang-format on
  };
  for (const Enlace& e : enlaces) {
    std::error_code ec;
    if (e.dir)
      fs::create_directory_symlink(e.destino, raiz + "/" + e.nombre, ec);
    else
      fs::create_symlink(e.destino, raiz + "/" + e.nombre, ec);
    // The error_code overloads report a failure instead of throwing, which lets a system or
    // account without links skip the test.
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  }
  arranca();
  auto c = conecta();
  ASSERT_EQ(kOk, pregunta(c.get(), login("ana", "Secreta1")));
  struct Caso {
    const char* ruta;
    const char* contenido;   // "(no)": refused
  };
  const Caso casos[] = {
      // clang-format off
      {"rel", "dentro"},           {"abs", "sub"},
      {"subrel/f.txt", "sub"},     {"sube", "dentro"},
      {"escapa", "(no)"},          {"escapaabs", "(no)"},
      {"dirfuera/secreto", "(no)"}, {"sub/atras/secreto", "(no)"},
      {"subrel/../dentro.txt", "(no)"},   // ".." is refused as a request, links or not
      {"colgado", "(no)"},         {"dentro.txt", "dentro"},
      {"absdir/f.txt", "sub"},     {"absdir", "(no)"},   // a directory, not a file
      {"bucle", "(no)"},           {"abs/f.txt", "(no)"},   // a file on the way
      // clang-format on
  };
  // All cases share one login, so a refusal must also leave the connection fit for the next
  // request.
  for (const Caso& k : casos) EXPECT_EQ(k.contenido, descarga(c.get(), k.ruta)) << k.ruta;

  // Links that stay inside are listed by the kind of their target: rel, abs and sube among the
  // files, absdir and subrel among the directories. The ones that lead out, the dangling one and
  // the loop are left out.
  EXPECT_EQ("abs dentro.txt rel sube |absdir sub subrel ", lista(c.get(), ""))
      << "no entry shows what lies outside";
  EXPECT_EQ("(no)", lista(c.get(), "dirfuera"));
  EXPECT_EQ("(no)", lista(c.get(), "sub/atras"));
  // sub also holds the link atras, which leads out, so its absence here shows that subdirectories
  // are filtered like the root.
  EXPECT_EQ("f.txt |", lista(c.get(), "subrel"));
  EXPECT_EQ("f.txt |", lista(c.get(), "absdir"));
  EXPECT_EQ(kOk, pregunta(c.get(), paqueteInt(ID_OK)));
}

TEST_F(BrondelManagerHostilTest, ALinkSwappedDuringRequestsNeverLeadsOut) {
  const std::string fuera = dir.path() + "/fuera";
  fs::create_directories(fuera);
  fs::create_directories(raiz + "/a");
  fs::create_directories(raiz + "/b");
  escribeFichero(raiz + "/a/f", "dentro");
  escribeFichero(fuera + "/f", "secreto");
  std::error_code ec;
  fs::create_directory_symlink("a", raiz + "/x", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  arranca();
  auto c = conecta();
  ASSERT_EQ(kOk, pregunta(c.get(), login("ana", "Secreta1")));
  // A middle component flips between a directory inside and one outside, by renames.
  std::atomic<bool> para{false};
  // Until this thread is joined, nothing below may leave the test early: destroying a joinable
  // std::thread ends the program. That is why the loop uses EXPECT and not ASSERT.
  std::thread cambia([&] {
    int i = 0;
    while (!para) {
      const std::string nuevo = raiz + "/x.nuevo";
      std::error_code e;
      // Odd turns point outside and even ones back to "a", beginning with outside. The link is
      // made under another name and renamed over x, so that x is replaced in one step where rename
      // works that way. A failed turn is ignored and the next one tries again.
      fs::create_directory_symlink(++i % 2 ? fuera : std::string("a"), nuevo, e);
      fs::rename(nuevo, raiz + "/x", e);
    }
  });
  int servidos = 0;
  for (int i = 0; i < 200; ++i) {
    std::string r = descarga(c.get(), "x/f");
    // A refusal is a fair result when the request meets the outer link; what must never come back
    // is the outside file's content.
    EXPECT_NE("secreto", r);
    if (r == "dentro") ++servidos;
  }
  para = true;
  cambia.join();
  EXPECT_EQ(kOk, pregunta(c.get(), paqueteInt(ID_OK)));
  // Recorded and not asserted, since how many of the 200 requests are served depends on the timing
  // of the two threads.
  RecordProperty("servidos", servidos);
}
