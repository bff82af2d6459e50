// The client for C++ programs (BrondelCliente.h): against the real connection process on
// loopback, and against scripted servers for answers the real one never gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "BrondelCliente.h"
#include "brondel_prueba.h"
#include "protocolo.h"
#include "servidor_guion.h"
#include "testutil.h"

namespace fs = std::filesystem;
using brondel::Cliente;
using brondel::Conexion;
using brondel::Entrada;
using brondel::Fallo;
using brondel::Resultado;
using ::testing::HasSubstr;

namespace {

const char* const kIp = "127.0.0.1";

std::vector<std::pair<std::string, bool>> pares(const std::vector<Entrada>& e) {
  std::vector<std::pair<std::string, bool>> r;
  for (const Entrada& x : e) r.emplace_back(x.nombre, x.directorio);
  return r;
}

class BrondelClienteTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(raiz() + "docs/sub");
    fs::create_directories(dir.path() + "/cli");
    escribeFichero(raiz() + "leeme.txt", "Hola");
    escribeFichero(raiz() + "docs/guia.txt", contenido);
    prov.agrega("ana", "clave1", raiz());
    ASSERT_TRUE(srv.arranca());
  }
  std::string raiz() const { return dir.path() + "/srv/"; }
  std::string local(const std::string& n) const { return dir.path() + "/cli/" + n; }

  LogCapture log;
  TempDir dir;
  ProveedorPrueba prov;
  ServidorPrueba srv{&prov};
  const std::string contenido = bytesAzar(300000);
};

TEST_F(BrondelClienteTest, ConnectsLogsInDownloadsListsAndSaysGoodbye) {
  {
    Cliente c(kIp, srv.puerto(), "ana", "clave1");
    ASSERT_TRUE(c.estado()) << c.estado().texto;
    ASSERT_TRUE(c.abierto());

    std::vector<std::pair<std::int64_t, std::int64_t>> avances;
    Resultado r =
        c.descarga("docs/guia.txt", local("guia.txt"), [&](std::int64_t b, std::int64_t t) {
          avances.emplace_back(b, t);
          return true;
        });
    ASSERT_TRUE(r) << r.texto;
    EXPECT_EQ(leeFichero(local("guia.txt")), contenido);
    ASSERT_FALSE(avances.empty());
    EXPECT_EQ(avances.back(), std::make_pair(static_cast<std::int64_t>(contenido.size()),
                                             static_cast<std::int64_t>(contenido.size())));
    for (std::size_t i = 1; i < avances.size(); ++i)
      EXPECT_LE(avances[i - 1].first, avances[i].first) << i;

    // A leading '/' is the user's root.
    ASSERT_TRUE(c.descarga("/leeme.txt", local("leeme.txt"))) << c.estado().texto;
    EXPECT_EQ(leeFichero(local("leeme.txt")), "Hola");

    std::vector<Entrada> e;
    ASSERT_TRUE(c.lista("/", &e)) << c.estado().texto;
    EXPECT_EQ(pares(e),
              (std::vector<std::pair<std::string, bool>>{{"docs", true}, {"leeme.txt", false}}));
    ASSERT_TRUE(c.lista("docs/", &e)) << c.estado().texto;
    EXPECT_EQ(pares(e),
              (std::vector<std::pair<std::string, bool>>{{"guia.txt", false}, {"sub", true}}));
    EXPECT_TRUE(c.abierto());
  }
  // The destructor said goodbye.
  EXPECT_TRUE(log.espera("Recibida desconexion", 10000));
}

TEST_F(BrondelClienteTest, EachFailureHasItsKindAndTheConversationGoesOnWhereItCan) {
  Cliente c;
  // Nothing works before abre.
  Resultado r = c.descarga("leeme.txt", local("x"));
  EXPECT_EQ(r.fallo, Fallo::kSinConexion) << r.texto;
  std::vector<Entrada> e;
  EXPECT_EQ(c.lista("", &e).fallo, Fallo::kSinConexion);
  EXPECT_EQ(c.cierra().fallo, Fallo::kSinConexion);

  r = c.abre(kIp, srv.puerto(), "ana", "mala");
  EXPECT_EQ(r.fallo, Fallo::kRechazado) << r.texto;
  EXPECT_THAT(r.texto, HasSubstr("login refused"));
  EXPECT_FALSE(c.abierto());
  r = c.abre(kIp, srv.puerto(), std::string(40, 'a'), "clave1");
  EXPECT_EQ(r.fallo, Fallo::kArgumento) << r.texto;
  ASSERT_TRUE(c.abre(kIp, srv.puerto(), "ana", "clave1")) << c.estado().texto;

  escribeFichero(local("guardado.txt"), "antes");
  fs::create_directories(local("undir"));
  struct Caso {
    const char* name;
    std::string remoto;
    std::string local;
    Fallo fallo;
    const char* texto;
  } casos[] = {
      {"missing file", "nada.txt", local("guardado.txt"), Fallo::kNoExiste, "no such file"},
      {"missing directory", "nada/x.txt", local("guardado.txt"), Fallo::kNoExiste, "no such"},
      {"a directory", "docs", local("guardado.txt"), Fallo::kEsDirectorio, "is a directory"},
      {"a directory below", "/docs/sub", local("guardado.txt"), Fallo::kEsDirectorio,
       "is a directory"},
      {"outside the root", "../fuera.txt", local("guardado.txt"), Fallo::kNoExiste, "no such"},
      {"too long", std::string(300, 'x'), local("guardado.txt"), Fallo::kArgumento, "too long"},
      {"a local directory", "leeme.txt", local("undir"), Fallo::kEscrituraLocal, "leeme.txt"},
      {"no local directory", "leeme.txt", local("no/hay/x.txt"), Fallo::kEscrituraLocal,
       "leeme.txt"},
  };
  for (const Caso& k : casos) {
    r = c.descarga(k.remoto, k.local);
    EXPECT_EQ(r.fallo, k.fallo) << k.name << ": " << r.texto;
    EXPECT_THAT(r.texto, HasSubstr(k.texto)) << k.name;
    EXPECT_EQ(c.estado().fallo, k.fallo) << k.name;
    EXPECT_TRUE(c.abierto()) << k.name;
    EXPECT_EQ(leeFichero(local("guardado.txt")), "antes") << k.name;
  }

  struct CasoLista {
    const char* name;
    std::string remoto;
    Fallo fallo;
  } listas[] = {
      {"missing directory", "nada", Fallo::kNoExiste},
      {"a file", "leeme.txt", Fallo::kRechazado},
  };
  for (const CasoLista& k : listas) {
    e.push_back(Entrada{"resto", false});
    r = c.lista(k.remoto, &e);
    EXPECT_EQ(r.fallo, k.fallo) << k.name << ": " << r.texto;
    EXPECT_TRUE(e.empty()) << k.name;
  }

  // After all of that the connection still serves.
  ASSERT_TRUE(c.descarga("leeme.txt", local("otro.txt"))) << c.estado().texto;
  EXPECT_EQ(leeFichero(local("otro.txt")), "Hola");

  // A cancel leaves the destination as it was; the connection is kept only if it still
  // answers, and abierto() tells which.
  r = c.descarga("docs/guia.txt", local("guardado.txt"),
                 [](std::int64_t, std::int64_t) { return false; });
  EXPECT_EQ(r.fallo, Fallo::kCancelada) << r.texto;
  EXPECT_EQ(leeFichero(local("guardado.txt")), "antes");
  if (c.abierto()) {
    EXPECT_TRUE(c.descarga("leeme.txt", local("guardado.txt"))) << c.estado().texto;
    EXPECT_TRUE(c.cierra());
  } else {
    EXPECT_EQ(c.descarga("leeme.txt", local("x")).fallo, Fallo::kSinConexion);
  }
  EXPECT_FALSE(c.abierto());
  EXPECT_EQ(c.descarga("leeme.txt", local("x")).fallo, Fallo::kSinConexion);
}

TEST_F(BrondelClienteTest, MovedClientKeepsTheConnection) {
  Cliente a(kIp, srv.puerto(), "ana", "clave1");
  ASSERT_TRUE(a.estado()) << a.estado().texto;
  Cliente b(std::move(a));
  EXPECT_FALSE(a.abierto());   // NOLINT: moved from on purpose
  ASSERT_TRUE(b.descarga("leeme.txt", local("m.txt"))) << b.estado().texto;
  Cliente c;
  c = std::move(b);
  ASSERT_TRUE(c.descarga("leeme.txt", local("n.txt"))) << c.estado().texto;
}

TEST(BrondelClienteConexionTest, WhyAConnectionFailed) {
  int puerto;
  {
    ServidorGuion cerrado([](Csock_cl*) {});
    ASSERT_TRUE(cerrado.arranca());
    puerto = cerrado.puerto();
  }
  struct Caso {
    const char* name;
    std::string host;
    Conexion conexion;
    const char* texto;
  } casos[] = {
      {"nothing listens", kIp, Conexion::kRechazada, "connection refused"},
      {"no such host", "nohay.invalid", Conexion::kNombre, "host name not resolved"},
  };
  for (const Caso& k : casos) {
    Cliente c(k.host, puerto, "ana", "clave1");
    EXPECT_EQ(c.estado().fallo, Fallo::kConexion) << k.name << ": " << c.estado().texto;
    EXPECT_EQ(c.estado().conexion, k.conexion) << k.name;
    EXPECT_THAT(c.estado().texto, HasSubstr(k.texto)) << k.name;
    EXPECT_THAT(c.estado().texto, HasSubstr(std::to_string(puerto))) << k.name;
    EXPECT_FALSE(c.abierto()) << k.name;
  }
}

TEST(BrondelClienteConexionTest, ServersThatDoNotAnswerOrAnswerOutOfStep) {
  struct Caso {
    const char* name;
    ServidorGuion::Guion guion;
    Fallo fallo;
  } casos[] = {
      {"no answer to the probe",
       [](Csock_cl* s) {
         while (esperaPaquete(s, 100) || s->conectado()) {
         }
       },
       Fallo::kTiempoAgotado},
      {"an answer of five bytes",
       [](Csock_cl* s) {
         if (esperaPaquete(s, 5000)) enviaPaquete(s, paqueteInt(RESP_OK, "x"));
         while (esperaPaquete(s, 100) || s->conectado()) {
         }
       },
       Fallo::kFueraDePaso},
  };
  for (const Caso& k : casos) {
    ServidorGuion srv(k.guion);
    ASSERT_TRUE(srv.arranca()) << k.name;
    brondel::Opciones o;
    o.esperaRespuestaMs = 500;
    Cliente c(kIp, srv.puerto(), "ana", "clave1", o);
    EXPECT_EQ(c.estado().fallo, k.fallo) << k.name << ": " << c.estado().texto;
    EXPECT_FALSE(c.abierto()) << k.name;
    EXPECT_EQ(c.descarga("x", "y").fallo, Fallo::kSinConexion) << k.name;
  }
}

}   // namespace
