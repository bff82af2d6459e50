// Encryption negotiated in the probe (kExtTLS; docs/PROTOCOL.md, 4.8) over real loopback
// connections: what a relay in the middle sees, a relay that strips the grant, the trust
// checks, a server that requires it, a broken handshake, every pairing of old and new ends,
// and a later connection resuming an earlier one's session. The certificates are made here,
// with the openssl program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrondelClient.h"
#include "BrondelCliente.h"
#include "BrondelManager.h"
#include "C_tls.h"
#include "Csock_cl.h"
#include "Csock_svThread.h"
#include "brondel_prueba.h"
#include "codigo_le.h"
#include "protocolo.h"
#include "servidor_guion.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const char* const kIp = "127.0.0.1";
const char* const kUsuario = "usuaria-secreta";
const char* const kClave = "clave-muy-secreta";

std::string hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (!r.empty()) r += ' ';
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

// Waits up to ms for a log line that begins with prefijo.
bool conPrefijo(const LogCapture& log, const std::string& prefijo, int ms) {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    for (const std::string& l : log.lineas())
      if (l.compare(0, prefijo.size(), prefijo) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < fin);
  return false;
}

// Runs a shell command quietly; true when it succeeded.
bool orden(const std::string& o) { return std::system((o + " >/dev/null 2>&1").c_str()) == 0; }

// A test authority and the server certificates it signs, in dir.
struct Certificados {
  explicit Certificados(const std::string& dir) : d(dir + "/") {
    if (!C_tls::sirve()) return;   // no server, nor the openssl program, there either
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    ok = orden("openssl req -x509 " + ec + " -keyout " + d + "ca.key -out " + d +
               "ca.pem -subj /CN=autoridad -days 2") &&
         firma("srv", "subjectAltName=DNS:localhost,IP:127.0.0.1", 2) &&
         firma("otro", "subjectAltName=DNS:otro.example", 2) &&
         orden("openssl req -x509 " + ec + " -keyout " + d + "propio.key -out " + d +
               "propio.pem -subj /CN=propio -addext subjectAltName=IP:127.0.0.1 -days 2") &&
         // Signed again by its own key, with its validity over yesterday.
         orden("openssl x509 -in " + d + "propio.pem -signkey " + d + "propio.key -days -1 -out " +
               d + "caducado.pem");
    for (const char* k : {"ca.key", "srv.key", "otro.key", "propio.key"})
      fs::permissions(d + k, fs::perms::owner_read | fs::perms::owner_write);
  }
  bool firma(const std::string& n, const std::string& ext, int dias) {
    escribeFichero(d + n + ".ext", ext + "\n");
    return orden("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                 d + n + ".key -out " + d + n + ".csr -subj /CN=" + n) &&
           orden("openssl x509 -req -in " + d + n + ".csr -CA " + d + "ca.pem -CAkey " + d +
                 "ca.key -CAcreateserial -days " + std::to_string(dias) + " -extfile " + d + n +
                 ".ext -out " + d + n + ".pem");
  }
  std::string pem(const std::string& n) const { return d + n + ".pem"; }
  std::string key(const std::string& n) const { return d + n + ".key"; }
  std::string d;
  bool ok = false;
};

// The real server; with a context it grants kExtTLS.
class ServidorTls : public Cescucha_sock_sv {
public:
  ServidorTls(IDataUserProvider* p, C_tls* tls, bool obligatorio = false)
      : provider_(p), tls_(tls), obligatorio_(obligatorio) {
    sv_.escucha = this;
  }
  bool arranca() { return sv_.liseningThread(0, kIp, 1, 41) != 0; }
  int puerto() const { return sv_.puerto(); }
  Cproceso_cliente* crea_proceso(int* flag) override {
    BrondelManager* m = new BrondelManager;
    m->provider = provider_;
    m->disconnectFlag = flag;
    m->setTls(tls_, obligatorio_);
    m->setPausaRechazo(50);
    if (plazoMs > 0) m->setPlazoPresentacion(plazoMs);
    if (sinExtensiones) m->setExtensiones(0);
    return m;
  }
  int plazoMs = 0;
  bool sinExtensiones = false;

private:
  IDataUserProvider* provider_;
  C_tls* tls_;
  bool obligatorio_;
  Csock_svThread sv_;
};

// A relay between client and server that keeps every byte both ways; quitaTls clears
// kExtTLS from the client's extended probe on its way.
class Relevo {
public:
  Relevo(int destino, bool quitaTls)
      : destino_(destino), quitaTls_(quitaTls), sv_([this](Csock_cl* s) { pasa(s); }) {}
  bool arranca() { return sv_.arranca(); }
  int puerto() const { return sv_.puerto(); }
  std::string visto() {
    std::lock_guard<std::mutex> l(m_);
    return visto_;
  }

private:
  void pasa(Csock_cl* cli) {
    Csock_cl srv;
    if (srv.conectar(kIp, destino_) != 0) return;
    std::string primeros;   // the client's first 16 bytes: the probe
    char b[65536];
    for (;;) {
      int n = cli->recibeCrudo(b, sizeof b, 5);
      if (n < 0) break;
      if (n > 0) {
        std::string t(b, static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < t.size() && primeros.size() < 16; ++i) {
          primeros += t[i];
          if (quitaTls_ && primeros.size() == 13) t[i] = static_cast<char>(t[i] & ~kExtTLS);
        }
        anota(t);
        if (srv.enviaCrudo(t.data(), n) != 1) break;
      }
      int m = srv.recibeCrudo(b, sizeof b, 5);
      if (m < 0) break;
      if (m > 0) {
        anota(std::string(b, static_cast<std::size_t>(m)));
        if (cli->enviaCrudo(b, m) != 1) break;
      }
    }
  }
  void anota(const std::string& t) {
    std::lock_guard<std::mutex> l(m_);
    visto_ += t;
  }
  int destino_;
  bool quitaTls_;
  std::mutex m_;
  std::string visto_;
  ServidorGuion sv_;
};

class TlsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!C_tls::sirve()) GTEST_SKIP() << "this build serves no TLS";
    ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
    fs::create_directories(raiz());
    fs::create_directories(dir.path() + "/cli");
    prov.agrega(kUsuario, kClave, raiz());
    std::string e;
    servidor = C_tls::servidor(certs.pem("srv"), certs.key("srv"), &e);
    ASSERT_TRUE(servidor) << e;
  }
  std::string raiz() const { return dir.path() + "/srv/"; }
  std::string local(const std::string& n) const { return dir.path() + "/cli/" + n; }
  brondel::Opciones opciones(brondel::ModoTls modo) const {
    brondel::Opciones o;
    o.tls = modo;
    o.caFile = certs.pem("ca");
    o.esperaRespuestaMs = 5000;
    return o;
  }
  LogCapture log;
  TempDir dir;
  Certificados certs{dir.path()};
  ProveedorPrueba prov;
  std::unique_ptr<C_tls> servidor;
};

// Encrypted end to end: what crosses the wire holds neither the user's name, nor the key,
// nor any piece of the file, and the file arrives whole.
TEST_F(TlsTest, ARelaySeesNoKeyNoNameAndNoByteOfTheFile) {
  const std::string datos = bytesAzar(300 * 1024, 7);
  escribeFichero(raiz() + "f.bin", datos);
  ServidorTls srv(&prov, servidor.get());
  ASSERT_TRUE(srv.arranca());
  Relevo relevo(srv.puerto(), false);
  ASSERT_TRUE(relevo.arranca());
  {
    brondel::Cliente c(opciones(brondel::ModoTls::kExige));
    ASSERT_TRUE(c.abre(kIp, relevo.puerto(), kUsuario, kClave)) << c.estado().texto;
    EXPECT_TRUE(c.tls().cifrada);
    EXPECT_TRUE(c.tls().confiable) << c.tls().motivo;
    EXPECT_EQ(c.tls().huella, C_tls::huellaFichero(certs.pem("srv")));
    ASSERT_TRUE(c.descarga("f.bin", local("f.bin"))) << c.estado().texto;
  }
  EXPECT_EQ(leeFichero(local("f.bin")), datos);
  const std::string visto = relevo.visto();
  EXPECT_GT(visto.size(), datos.size());
  EXPECT_EQ(visto.find(kUsuario), std::string::npos);
  EXPECT_EQ(visto.find(kClave), std::string::npos);
  EXPECT_EQ(visto.find("f.bin"), std::string::npos);
  for (std::size_t i = 0; i + 16 <= datos.size(); i += 4093)
    ASSERT_EQ(visto.find(datos.substr(i, 16)), std::string::npos) << "bytes at " << i;
}

// A relay that clears the bit from the probe: a client that requires TLS stops before its
// login, so nothing of the key crosses; one that only would use it goes on in clear.
TEST_F(TlsTest, AStrippedGrantStopsAClientThatRequiresItBeforeTheKey) {
  ServidorTls srv(&prov, servidor.get());
  ASSERT_TRUE(srv.arranca());
  Relevo relevo(srv.puerto(), true);
  ASSERT_TRUE(relevo.arranca());
  brondel::Cliente c(opciones(brondel::ModoTls::kExige));
  brondel::Resultado r = c.abre(kIp, relevo.puerto(), kUsuario, kClave);
  EXPECT_EQ(r.fallo, brondel::Fallo::kTls);
  EXPECT_THAT(r.texto, ::testing::HasSubstr("does not offer TLS"));
  EXPECT_EQ(relevo.visto().find(kClave), std::string::npos);
  EXPECT_EQ(prov.consultas(), 0);

  brondel::Cliente a(opciones(brondel::ModoTls::kAuto));
  ASSERT_TRUE(a.abre(kIp, relevo.puerto(), kUsuario, kClave)) << a.estado().texto;
  EXPECT_FALSE(a.tls().cifrada);
}

// The trust checks, each before anything of the login is sent.
TEST_F(TlsTest, AnUntrustedCertificateIsRefusedBeforeTheLogin) {
  struct Caso {
    const char* que;
    const char* cert;
    bool conJuez;   // the judge pins the fingerprint of srv.pem
    const char* texto;
  };
  const Caso casos[] = {
      {"a name the certificate does not carry", "otro", false, "not trusted"},
      {"no authority vouches for it", "propio", false, "not trusted"},
      {"expired", "caducado", true, "expired"},
      {"not the pinned one", "propio", true, "pinned"},
  };
  const std::string pinned = C_tls::huellaFichero(certs.pem("srv"));
  for (const Caso& k : casos) {
    std::string e;
    const std::string clave = std::string(k.cert) == "caducado" ? "propio" : k.cert;
    std::unique_ptr<C_tls> ctx = C_tls::servidor(certs.pem(k.cert), certs.key(clave), &e);
    ASSERT_TRUE(ctx) << k.que << ": " << e;
    ServidorTls srv(&prov, ctx.get());
    ASSERT_TRUE(srv.arranca());
    brondel::Opciones o = opciones(brondel::ModoTls::kExige);
    if (k.conJuez)
      o.confia = [&](const std::string&, int, const brondel::Tls& t, std::string* porque) {
        if (t.huella == pinned) return true;
        *porque = "not the pinned certificate";
        return false;
      };
    brondel::Cliente c(o);
    brondel::Resultado r = c.abre(kIp, srv.puerto(), kUsuario, kClave);
    EXPECT_EQ(r.fallo, brondel::Fallo::kTls) << k.que;
    EXPECT_THAT(r.texto, ::testing::HasSubstr(k.texto)) << k.que;
    EXPECT_EQ(prov.consultas(), 0) << k.que;
  }
  // The same judge lets the pinned certificate in.
  ServidorTls srv(&prov, servidor.get());
  ASSERT_TRUE(srv.arranca());
  brondel::Opciones o = opciones(brondel::ModoTls::kExige);
  o.caFile = certs.pem("propio");   // srv.pem is vouched for by no authority now
  o.confia = [&](const std::string&, int, const brondel::Tls& t, std::string*) {
    return t.huella == pinned && !t.confiable;
  };
  brondel::Cliente c(o);
  EXPECT_TRUE(c.abre(kIp, srv.puerto(), kUsuario, kClave)) << c.estado().texto;
}

// tls_obligatorio: a login in clear is refused with a line of its own; the probe is still
// answered in clear, and an encrypted login gets in.
TEST_F(TlsTest, AServerThatRequiresItRefusesALoginInClear) {
  ServidorTls srv(&prov, servidor.get(), true);
  ASSERT_TRUE(srv.arranca());
  BrondelClient plano;
  ASSERT_TRUE(plano.conecta(kIp, srv.puerto()));
  EXPECT_FALSE(plano.Presenta(kUsuario, kClave));
  EXPECT_EQ(plano.getFallo(), BrondelClient::kFalloRechazo);
  EXPECT_TRUE(log.espera("Presentacion sin cifrar rechazada desde 127.0.0.1", 2000));
  EXPECT_EQ(prov.consultas(), 0);

  brondel::Cliente c(opciones(brondel::ModoTls::kExige));
  EXPECT_TRUE(c.abre(kIp, srv.puerto(), kUsuario, kClave)) << c.estado().texto;
}

// What a peer may send where the handshake should begin: each ends that connection within
// the login deadline, and the server goes on serving.
TEST_F(TlsTest, ABrokenHandshakeEndsOnlyItsConnection) {
  ServidorTls srv(&prov, servidor.get());
  srv.plazoMs = 1500;
  ASSERT_TRUE(srv.arranca());
  struct Caso {
    const char* que;
    std::string bytes;
    bool cierra;   // the client closes its end after them
  };
  const Caso casos[] = {
      {"garbage", std::string(200, 'x'), false},
      {"a truncated hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true},
      {"nothing at all", "", false},
  };
  for (const Caso& k : casos) {
    log.limpia();
    Csock_cl s;
    ASSERT_EQ(s.conectar(kIp, srv.puerto()), 0);
    unsigned char p[kLenProbeExtendido];
    ponLeI32(p, ID_OK);
    std::memcpy(p + kLenId, kMarcaExtensiones, kLenMarca);
    ponLe32(p + kLenId + kLenMarca, kExtTLS);
    ASSERT_EQ(s.envia_package(p, sizeof p, 0), 1);
    ASSERT_TRUE(s.recibePackageMs(3000)) << k.que;
    EXPECT_EQ(hex(std::string(s.buf(), static_cast<std::size_t>(s.len()))),
              "02 00 00 00 42 52 58 31 10 00 00 00");
    if (!k.bytes.empty()) {
      ASSERT_EQ(s.enviaCrudo(k.bytes.data(), static_cast<int>(k.bytes.size())), 1);
    }
    if (k.cierra) s.cierraEnvio();
    const auto t0 = std::chrono::steady_clock::now();
    char b[4096];
    int r = 0;
    while ((r = s.recibeCrudo(b, sizeof b, 100)) >= 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    }
    EXPECT_EQ(r, -1) << k.que << ": the server kept the connection";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << k.que;
    EXPECT_TRUE(conPrefijo(log, "Negociacion TLS fallida con 127.0.0.1: ", 2000)) << k.que;
  }
  brondel::Cliente c(opciones(brondel::ModoTls::kExige));
  EXPECT_TRUE(c.abre(kIp, srv.puerto(), kUsuario, kClave)) << c.estado().texto;
}

// Every pairing: what each end asks and grants, and whether the login ends up encrypted.
TEST_F(TlsTest, EveryPairingOfOldAndNewEnds) {
  struct Caso {
    const char* que;
    bool certificado;     // the server has one
    bool servidorViejo;   // a server that knows no extension (plain answer)
    int cliente;          // -1: an old client (plain probe); else a brondel::ModoTls
    bool entra;
    bool cifrada;
  };
  using M = brondel::ModoTls;
  const Caso casos[] = {
      {"old client, new server with a certificate", true, false, -1, true, false},
      {"old client, new server without one", false, false, -1, true, false},
      {"new client requiring it, new server", true, false, static_cast<int>(M::kExige), true, true},
      {"new client auto, new server", true, false, static_cast<int>(M::kAuto), true, true},
      {"new client off, new server", true, false, static_cast<int>(M::kNo), true, false},
      {"new client requiring it, server without one", false, false, static_cast<int>(M::kExige),
       false, false},
      {"new client auto, server without one", false, false, static_cast<int>(M::kAuto), true,
       false},
      {"new client requiring it, old server", false, true, static_cast<int>(M::kExige), false,
       false},
      {"new client auto, old server", false, true, static_cast<int>(M::kAuto), true, false},
      {"new client off, old server", false, true, static_cast<int>(M::kNo), true, false},
  };
  for (const Caso& k : casos) {
    ServidorTls srv(&prov, k.certificado ? servidor.get() : nullptr);
    srv.sinExtensiones = k.servidorViejo;
    ASSERT_TRUE(srv.arranca());
    if (k.cliente < 0) {
      BrondelClient viejo;   // the plain probe, as the one-shot client sends it
      ASSERT_TRUE(viejo.conecta(kIp, srv.puerto())) << k.que;
      EXPECT_TRUE(viejo.Presenta(kUsuario, kClave)) << k.que;
      EXPECT_FALSE(viejo.cifrado()) << k.que;
      viejo.setExtensiones(kExtTodas);   // and an extended probe of today's bits
      ASSERT_TRUE(viejo.conecta(kIp, srv.puerto())) << k.que;
      EXPECT_EQ(viejo.extensiones(), kExtTodas) << k.que;
      EXPECT_TRUE(viejo.Presenta(kUsuario, kClave)) << k.que;
      continue;
    }
    brondel::Cliente c(opciones(static_cast<M>(k.cliente)));
    brondel::Resultado r = c.abre(kIp, srv.puerto(), kUsuario, kClave);
    EXPECT_EQ(r.ok(), k.entra) << k.que << ": " << r.texto;
    if (!k.entra) {
      EXPECT_EQ(r.fallo, brondel::Fallo::kTls) << k.que;
    }
    EXPECT_EQ(c.tls().cifrada, k.cifrada) << k.que;
  }
}

// The bytes of the probe: a client that does not want TLS asks exactly what it asked before.
TEST_F(TlsTest, AClientWithTlsOffSendsTodaysProbe) {
  std::string probe;
  ServidorGuion sv([&](Csock_cl* s) {
    if (!esperaPaquete(s, 3000)) return;
    probe.assign(s->buf(), static_cast<std::size_t>(s->len()));
    enviaPaquete(s, paqueteInt(RESP_OK));
    esperaPaquete(s, 3000);
  });
  ASSERT_TRUE(sv.arranca());
  {
    brondel::Cliente c(opciones(brondel::ModoTls::kNo));
    EXPECT_TRUE(c.conecta(kIp, sv.puerto()));
  }
  std::string hoy(4, '\0');   // today's bits, little-endian
  for (int i = 0; i < 4; ++i)
    hoy[static_cast<std::size_t>(i)] = static_cast<char>(kExtTodas >> (8 * i));
  EXPECT_EQ(hex(probe), "00 00 00 00 42 52 58 31 " + hex(hoy));
}

// Several clients sharing one context: the later connections resume the first one's session.
TEST_F(TlsTest, ALaterConnectionResumesTheSession) {
  ServidorTls srv(&prov, servidor.get());
  ASSERT_TRUE(srv.arranca());
  brondel::Opciones o = opciones(brondel::ModoTls::kExige);
  std::string e;
  o.contextoTls = C_tls::cliente(o.caFile, &e);
  ASSERT_TRUE(o.contextoTls) << e;
  brondel::Cliente primero(o);
  ASSERT_TRUE(primero.abre(kIp, srv.puerto(), kUsuario, kClave)) << primero.estado().texto;
  EXPECT_FALSE(primero.tls().reanudada);
  for (int i = 0; i < 2; ++i) {
    brondel::Cliente otro(o);
    ASSERT_TRUE(otro.abre(kIp, srv.puerto(), kUsuario, kClave)) << otro.estado().texto;
    EXPECT_TRUE(otro.tls().reanudada) << i;
    EXPECT_TRUE(otro.tls().confiable) << i;
  }
}

// A build that serves no TLS (Windows): no server's context; a client's is made, and one
// that requires TLS from a server that does not offer it fails before it sends its login.
TEST(TlsSinServidorTest, AServerContextIsRefusedAndARequiredTlsStopsBeforeTheLogin) {
  if (C_tls::sirve()) GTEST_SKIP() << "this build serves TLS";
  std::string e;
  EXPECT_FALSE(C_tls::servidor("c.pem", "k.pem", &e));
  EXPECT_EQ(e, "the Windows build serves no TLS");
  EXPECT_EQ(C_tls::huellaFichero("c.pem"), "");
  ASSERT_TRUE(C_tls::cliente("", &e)) << e;
  EXPECT_FALSE(C_tls::cliente("no-such-ca.pem", &e));
  std::atomic<int> paquetes{0};   // what reached the server: the probe alone
  ServidorGuion sv([&](Csock_cl* s) {
    while (esperaPaquete(s, 1000)) {
      ++paquetes;
      enviaPaquete(s, paqueteInt(RESP_OK));
    }
  });
  ASSERT_TRUE(sv.arranca());
  brondel::Opciones o;
  o.tls = brondel::ModoTls::kExige;
  brondel::Cliente c(o);
  brondel::Resultado r = c.conecta(kIp, sv.puerto());
  EXPECT_EQ(r.fallo, brondel::Fallo::kTls);
  EXPECT_THAT(r.texto, ::testing::HasSubstr("does not offer TLS"));
  EXPECT_EQ(paquetes.load(), 1);
}

}   // namespace
