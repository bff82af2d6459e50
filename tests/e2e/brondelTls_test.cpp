// Encryption with the real programs: quenrig-admin tls-init makes the server's key and
// certificate, Quenrig serves with them (or refuses to start on a key others may read),
// brondel pins the certificate in known_hosts on first contact and holds every later
// contact to it (a changed certificate, a relay that strips the grant from the probe, a
// pinned host asked to talk in clear), and quenrig-admin check reports broken TLS files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "C_tls.h"
#include "Csock_cl.h"
#include "proceso.h"
#include "protocolo.h"
#include "servidor_guion.h"
#include "sistema_prueba.h"
#include "sql_prueba.h"
#include "testutil.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

const int kEsperaMaxMs = 60000;   // bound of every wait for a process; never a measure

struct Resultado {
  int codigo;
  std::string salida;
  std::string errores;
};

// A relay that clears kExtTLS from the client's extended probe and passes the rest on; it
// keeps what the client sent.
class Desnudador {
public:
  explicit Desnudador(int destino) : destino_(destino), sv_([this](Csock_cl* s) { pasa(s); }) {}
  bool arranca() { return sv_.arranca(); }
  int puerto() const { return sv_.puerto(); }
  std::string subido() {
    std::lock_guard<std::mutex> l(m_);
    return subido_;
  }

private:
  void pasa(Csock_cl* cli) {
    Csock_cl srv;
    if (srv.conectar("127.0.0.1", destino_) != 0) return;
    char b[65536];
    std::size_t visto = 0;
    for (;;) {
      int n = cli->recibeCrudo(b, sizeof b, 5);
      if (n < 0) break;
      if (n > 0) {
        for (int i = 0; i < n; ++i, ++visto)
          if (visto == 12) b[i] = static_cast<char>(b[i] & ~kExtTLS);
        {
          std::lock_guard<std::mutex> l(m_);
          subido_.append(b, static_cast<std::size_t>(n));
        }
        if (srv.enviaCrudo(b, n) != 1) break;
      }
      int m = srv.recibeCrudo(b, sizeof b, 5);
      if (m < 0 || (m > 0 && cli->enviaCrudo(b, m) != 1)) break;
    }
  }
  int destino_;
  std::mutex m_;
  std::string subido_;
  ServidorGuion sv_;
};

class BrondelTlsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ponEntorno("BRONDEL_USER", nullptr);
    ponEntorno("BRONDEL_KEY", nullptr);
    ponEntorno("XDG_CONFIG_HOME", dir.file("conf").c_str());
    fs::create_directories(dir.file("srv"));
    fs::create_directories(dir.file("files"));
    fs::create_directories(dir.file("cwd"));
    escribeFichero(dir.file("files/a.txt"), "hola\n");
    escribeFichero(dir.file("k"), "clave-secreta\n");
    fs::permissions(dir.file("k"), fs::perms::owner_read | fs::perms::owner_write);
    puerto = puertoLibre();
    ASSERT_GT(puerto, 0);
    ASSERT_EQ(ejecuta(QUENRIG_ADMIN_EXE, {"init", "127.0.0.1", std::to_string(puerto)}).codigo, 0);
    if (!C_tls::sirve()) return;   // the rest is for the tests of a server with TLS
    ASSERT_EQ(
        ejecuta(QUENRIG_ADMIN_EXE, {"add", "--key-file", dir.file("k"), "ana", dir.file("files")})
            .codigo,
        0);
    Resultado r = ejecuta(QUENRIG_ADMIN_EXE, {"tls-init", "localhost", "127.0.0.1"});
    ASSERT_EQ(r.codigo, 0) << r.errores;
    salidaTlsInit = r.salida;
  }
  void TearDown() override {
    servidor.reset();
    ponEntorno("XDG_CONFIG_HOME", nullptr);
  }

  Resultado ejecuta(const char* exe, const std::vector<std::string>& args,
                    const std::string& en = "") {
    Resultado r;
    {
      ProcesoHijo p(exe, args, en.empty() ? dir.file("srv") : en, dir.file("p.out"),
                    dir.file("p.err"));
      r.codigo = p.espera(kEsperaMaxMs);
    }
    r.salida = leeFichero(dir.file("p.out"));
    r.errores = leeFichero(dir.file("p.err"));
    return r;
  }
  // The server program, waited for until it serves (false: it ended first; its output is
  // then in srv.out).
  bool arranca() {
    servidor.reset(new ProcesoHijo(QUENRIG_EXE, {}, dir.file("srv"), dir.file("srv.out"),
                                   dir.file("srv.err")));
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEsperaMaxMs);
    while (leeFichero(dir.file("srv.out")).find("Servidor activo") == std::string::npos) {
      if (!servidor->vivo() || std::chrono::steady_clock::now() > fin) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  Resultado brondel(std::vector<std::string> args, int p = 0) {
    args.insert(args.begin() + 1, {"-u", "ana", "--key-file", dir.file("k")});
    args.insert(args.begin() + 5, "127.0.0.1:" + std::to_string(p ? p : puerto));
    return ejecuta(BRONDEL_EXE, args, dir.file("cwd"));
  }
  std::string huella() const { return C_tls::huellaFichero(dir.file("srv/quenrig-cert.pem")); }
  std::string knownHosts() const { return leeFichero(dir.file("conf/brondel/known_hosts")); }

  TempDir dir;
  int puerto = 0;
  std::string salidaTlsInit;
  std::unique_ptr<ProcesoHijo> servidor;
};

TEST_F(BrondelTlsTest, TlsInitMakesAPrivateKeyAndPrintsTheFingerprintTheClientPins) {
  if (!C_tls::sirve()) GTEST_SKIP() << "this build serves no TLS";
  ASSERT_FALSE(huella().empty());
  EXPECT_THAT(salidaTlsInit, HasSubstr("SHA-256 fingerprint: " + huella()));
  EXPECT_EQ(fs::status(dir.file("srv/quenrig-key.pem")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Resultado c = ejecuta(QUENRIG_ADMIN_EXE, {"check"});
  EXPECT_EQ(c.codigo, 0) << c.salida;
  ASSERT_TRUE(arranca()) << leeFichero(dir.file("srv.out"));

  // First contact without a terminal: refused, with the fingerprint to check.
  Resultado r = brondel({"get", "a.txt"});
  EXPECT_EQ(r.codigo, 2);
  EXPECT_THAT(r.errores, HasSubstr(huella()));
  EXPECT_THAT(r.errores, HasSubstr("--accept-new"));
  EXPECT_FALSE(fs::exists(dir.file("cwd/a.txt")));
  EXPECT_EQ(leeFichero(dir.file("srv.out")).find("Presentacion"), std::string::npos);

  // Accepted: pinned, then held to it without the flag.
  r = brondel({"get", "--accept-new", "a.txt"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(leeFichero(dir.file("cwd/a.txt")), "hola\n");
  EXPECT_EQ(knownHosts(), "127.0.0.1 " + std::to_string(puerto) + " " + huella() + "\n");
  fs::remove(dir.file("cwd/a.txt"));
  r = brondel({"get", "a.txt", "-o", "b.txt"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(leeFichero(dir.file("cwd/b.txt")), "hola\n");

  // The connections of one run after the first resume its session.
  for (int i = 0; i < 6; ++i)
    escribeFichero(dir.file("files/m" + std::to_string(i)),
                   bytesAzar(1 << 20, static_cast<std::uint32_t>(i)));
  r = brondel({"get", "-v", "-j", "3", "m0", "m1", "m2", "m3", "m4", "m5", "-o", "m/"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_THAT(r.errores, HasSubstr("[1] encrypted (TLSv1.3); certificate SHA-256 " + huella()));
  EXPECT_THAT(r.errores, HasSubstr("encrypted (TLSv1.3, session resumed)"));
}

TEST_F(BrondelTlsTest, APinnedHostIsHeldToItsCertificateAndNeverSpokenToInClear) {
  if (!C_tls::sirve()) GTEST_SKIP() << "this build serves no TLS";
  ASSERT_TRUE(arranca()) << leeFichero(dir.file("srv.out"));
  fs::create_directories(dir.file("conf/brondel"));
  const std::string otra(95, 'A');
  escribeFichero(dir.file("conf/brondel/known_hosts"),
                 "# pinned\n127.0.0.1 " + std::to_string(puerto) + " " + otra + "\n");
  Resultado r = brondel({"get", "a.txt"});
  EXPECT_EQ(r.codigo, 2);
  EXPECT_THAT(r.errores, HasSubstr("WARNING"));
  EXPECT_THAT(r.errores, HasSubstr(huella()));
  r = brondel({"get", "--accept-new", "a.txt"});   // never overridden by the flag
  EXPECT_EQ(r.codigo, 2);
  EXPECT_FALSE(fs::exists(dir.file("cwd/a.txt")));

  // Pinned right: a relay that strips the grant gets no key, nor does --tls off.
  escribeFichero(dir.file("conf/brondel/known_hosts"),
                 "127.0.0.1 " + std::to_string(puerto) + " " + huella() + "\n");
  Desnudador relevo(puerto);
  ASSERT_TRUE(relevo.arranca());
  escribeFichero(dir.file("conf/brondel/known_hosts"),
                 "127.0.0.1 " + std::to_string(relevo.puerto()) + " " + huella() + "\n");
  r = brondel({"get", "a.txt"}, relevo.puerto());
  EXPECT_EQ(r.codigo, 2);
  EXPECT_THAT(r.errores, HasSubstr("does not offer TLS"));
  EXPECT_EQ(relevo.subido().find("clave-secreta"), std::string::npos);
  r = brondel({"get", "--tls", "off", "a.txt"}, relevo.puerto());
  EXPECT_EQ(r.codigo, 1);
  EXPECT_THAT(r.errores, HasSubstr("never spoken to in clear"));
  EXPECT_EQ(relevo.subido().find("clave-secreta"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.file("cwd/a.txt")));
}

TEST_F(BrondelTlsTest, TheServerRefusesAKeyOthersMayReadAndCheckTellsBrokenFiles) {
  if (!C_tls::sirve()) GTEST_SKIP() << "this build serves no TLS";
  fs::permissions(dir.file("srv/quenrig-key.pem"), fs::perms::group_read, fs::perm_options::add);
  EXPECT_FALSE(arranca());
  EXPECT_EQ(servidor->espera(kEsperaMaxMs), 6);
  EXPECT_THAT(leeFichero(dir.file("srv.out")), HasSubstr("tls_clave legible por otros: "));
  Resultado c = ejecuta(QUENRIG_ADMIN_EXE, {"check"});
  EXPECT_EQ(c.codigo, 1);
  EXPECT_THAT(c.salida, HasSubstr("can be read by others"));

  // Another key than the certificate's; then an expired certificate; then a missing file.
  fs::permissions(dir.file("srv/quenrig-key.pem"), fs::perms::group_read, fs::perm_options::remove);
  ASSERT_EQ(std::system(("cd " + dir.file("srv") +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                         "-nodes -keyout otra.key -out otro.pem -subj /CN=x -days 2 >/dev/null "
                         "2>&1 && openssl x509 -in otro.pem -signkey otra.key -days -1 -out "
                         "caducado.pem >/dev/null 2>&1 && chmod 600 otra.key")
                            .c_str()),
            0);
  struct Caso {
    const char* cert;
    const char* clave;
    const char* texto;
  };
  const Caso casos[] = {
      {"quenrig-cert.pem", "otra.key", "does not match"},
      {"caducado.pem", "otra.key", "has expired"},
      {"falta.pem", "otra.key", "falta.pem"},
  };
  for (const Caso& k : casos) {
    sql(dir.file("srv/brondel.db"), "UPDATE conf_brondel SET tls_certificado = '" +
                                        dir.file("srv/") + k.cert + "', tls_clave = '" +
                                        dir.file("srv/") + k.clave + "';");
    c = ejecuta(QUENRIG_ADMIN_EXE, {"check"});
    EXPECT_EQ(c.codigo, 1) << k.cert;
    EXPECT_THAT(c.salida, HasSubstr(k.texto)) << k.cert;
  }
}

// A build that serves no TLS (Windows) refuses a server's TLS settings at start, and makes
// no certificate.
TEST_F(BrondelTlsTest, ABuildThatServesNoTlsRefusesTheServerSettings) {
  if (C_tls::sirve()) GTEST_SKIP() << "this build serves TLS";
  Resultado a = ejecuta(QUENRIG_ADMIN_EXE, {"tls-init", "localhost"});
  EXPECT_EQ(a.codigo, 3);
  EXPECT_THAT(a.errores, HasSubstr("not available"));
  sql(dir.file("srv/brondel.db"),
      "UPDATE conf_brondel SET tls_certificado = 'c.pem', "
      "tls_clave = 'k.pem';");
  EXPECT_FALSE(arranca());
  EXPECT_EQ(servidor->espera(kEsperaMaxMs), 6);
  EXPECT_THAT(leeFichero(dir.file("srv.out")),
              HasSubstr("Servidor sin TLS en esta plataforma: no puede usar tls_certificado"));
}

}   // namespace
