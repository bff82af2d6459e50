// The PostgreSQL user provider against a real PostgreSQL started here (skipped, with the
// reason, where none can be started), and the connection string's checks.
#include "UsuariosPg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BrondelClient.h"
#include "brondel_prueba.h"
#include "Csock_svThread.h"
#include "postgres_prueba.h"
#include "proceso.h"
#include "protocolo.h"
#include "sql_prueba.h"
#include "testutil.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const int kPlazoMs = 2000;

std::string usuario(const std::string& name, int id, const std::string& clave,
                    const std::string& raiz) {
  return "INSERT INTO clients_brondel VALUES(" + texto(name) + ", " + std::to_string(id) + ", 7, " +
         texto(clave) + ", " + texto(raiz) + ");";
}

struct Respuesta {
  Busqueda b;
  DataUser user;
  std::string clave;
  std::string raiz;
};

// One lookup of name, with outputs that start as marks so that what it wrote shows.
Respuesta busca(UsuariosPg* u, const std::string& name) {
  Respuesta r;
  std::memset(&r.user, 0, sizeof r.user);
  std::snprintf(r.user.name, sizeof r.user.name, "%s", name.c_str());
  r.user.id = 12345;
  char clave[kLenClaveGuardada] = "marca";
  char raiz[kLenRoot] = "marca";
  r.b = u->buscaUsuario(&r.user, clave, raiz);
  r.clave = clave;
  r.raiz = raiz;
  return r;
}

// Whether a log line starts with inicio.
bool hayLinea(const LogCapture& log, const std::string& inicio) {
  for (const std::string& l : log.lineas())
    if (l.compare(0, inicio.size(), inicio) == 0) return true;
  return false;
}

class UsuariosPgTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string motivo;
    if (!pg_.arranca(&motivo)) GTEST_SKIP() << "no PostgreSQL for this test: " << motivo;
    ASSERT_TRUE(pg_.sql(usuario("ana", 1, "clave-ana", "/srv/ana/") +
                        usuario("luis", 2, "clave-luis", "/srv/luis/")));
  }
  std::unique_ptr<UsuariosPg> crea(const std::string& conexion, int conexiones = 2,
                                   int plazoMs = kPlazoMs) {
    AjustesPg a;
    a.conexiones = conexiones;
    a.plazoMs = plazoMs;
    return std::unique_ptr<UsuariosPg>(UsuariosPg::crea(conexion, a, nullptr));
  }

  LogCapture log_;
  PostgresPrueba pg_;
};

}   // namespace

TEST(UsuariosPgConexionTest, RefusesPasswordsAndNeverLogsTheString) {
  struct Caso {
    const char* nombre;
    std::string conexion;
    bool vale;
  };
  const Caso casos[] = {
      {"keywords", "host=db.example port=5433 dbname=brondel user=quenrig", true},
      {"uri", "postgresql://quenrig@db.example:5433/brondel", true},
      {"password keyword", "host=db.example dbname=brondel password=secreto1", false},
      {"password in uri", "postgresql://quenrig:secreto1@db.example/brondel", false},
      {"not a string", "host=db.example secreto1", false},
      {"unknown keyword", "host=db.example clave=secreto1", false},
  };
  for (const Caso& c : casos) {
    LogCapture log;
    std::string motivo;
    EXPECT_EQ(compruebaConexionPg(c.conexion, &motivo), c.vale) << c.nombre;
    EXPECT_THAT(motivo, Not(HasSubstr("secreto1"))) << c.nombre;
    std::unique_ptr<UsuariosPg> u(UsuariosPg::crea(c.conexion, AjustesPg(), nullptr));
    EXPECT_EQ(u != nullptr, c.vale) << c.nombre;
    for (const std::string& l : log.lineas()) {
      EXPECT_THAT(l, Not(HasSubstr("secreto1"))) << c.nombre;
      EXPECT_THAT(l, Not(HasSubstr("quenrig"))) << c.nombre;
    }
  }
  EXPECT_EQ(destinoPg("host=db.example port=5433 dbname=brondel user=quenrig passfile=/x/y"),
            "host=db.example port=5433 dbname=brondel");
}

TEST_F(UsuariosPgTest, TellsFoundUnknownAndUnavailableApart) {
  std::string largo(200, 'h');   // a stored hash string: fits the stored key, not the record
  ASSERT_TRUE(pg_.sql(usuario("hash", 3, largo, "/srv/hash/")));
  std::unique_ptr<UsuariosPg> u = crea(pg_.conexion());
  std::unique_ptr<UsuariosPg> mala = crea(pg_.conexionClaveMala());
  ASSERT_TRUE(u && mala);
  struct Caso {
    const char* nombre;
    UsuariosPg* u;
    std::string name;
    Busqueda b;
    std::string clave;
    std::string raiz;
  };
  const Caso casos[] = {
      {"found", u.get(), "ana", Busqueda::encontrado, "clave-ana", "/srv/ana/"},
      {"another", u.get(), "luis", Busqueda::encontrado, "clave-luis", "/srv/luis/"},
      {"long stored key", u.get(), "hash", Busqueda::encontrado, largo, "/srv/hash/"},
      {"unknown", u.get(), "nadie", Busqueda::desconocido, "marca", "marca"},
      {"letter case counts", u.get(), "Ana", Busqueda::desconocido, "marca", "marca"},
      {"sql text as a name", u.get(), "ana' OR '1'='1", Busqueda::desconocido, "marca", "marca"},
      {"bytes no text holds", u.get(), "\xff\xfe", Busqueda::desconocido, "marca", "marca"},
      {"wrong password", mala.get(), "ana", Busqueda::noDisponible, "marca", "marca"},
  };
  for (const Caso& c : casos) {
    Respuesta r = busca(c.u, c.name);
    EXPECT_EQ(r.b, c.b) << c.nombre;
    EXPECT_EQ(r.clave, c.clave) << c.nombre;
    EXPECT_EQ(r.raiz, c.raiz) << c.nombre;
    if (c.b == Busqueda::encontrado) {
      EXPECT_EQ(r.user.permisos, 7) << c.nombre;
    } else {
      EXPECT_EQ(r.user.id, 12345) << c.nombre;
    }
  }
  // The record's key field holds 31 characters: the long stored key cannot go there.
  DataUser user;
  std::memset(&user, 0, sizeof user);
  char raiz[kLenRoot] = "marca";
  std::snprintf(user.name, sizeof user.name, "hash");
  EXPECT_FALSE(u->getDataUser(&user, raiz));
  EXPECT_STREQ(raiz, "marca");
  std::snprintf(user.name, sizeof user.name, "ana");
  EXPECT_TRUE(u->getDataUser(&user, raiz));
  EXPECT_STREQ(user.clave, "clave-ana");
  EXPECT_EQ(user.id, 1);
  EXPECT_STREQ(raiz, "/srv/ana/");
  EXPECT_TRUE(hayLinea(log_, "Error al conectar con PostgreSQL:"));
}

TEST_F(UsuariosPgTest, ARoleWithoutReadRightsIsUnavailable) {
  ASSERT_TRUE(pg_.sql("REVOKE SELECT ON clients_brondel FROM quenrig;"));
  std::unique_ptr<UsuariosPg> u = crea(pg_.conexion());
  EXPECT_EQ(busca(u.get(), "ana").b, Busqueda::noDisponible);
  ASSERT_TRUE(pg_.sql("GRANT SELECT ON clients_brondel TO quenrig;"));
  EXPECT_EQ(busca(u.get(), "ana").b, Busqueda::encontrado);
  // The role may read, and nothing more.
  ASSERT_TRUE(pg_.sql("SET ROLE quenrig; SELECT name FROM clients_brondel;"));
  EXPECT_FALSE(pg_.sql("SET ROLE quenrig; UPDATE clients_brondel SET clave = 'x';"));
  EXPECT_FALSE(pg_.sql("SET ROLE quenrig; CREATE TABLE otra(a int);"));
}

TEST_F(UsuariosPgTest, AChangedOrDeletedKeyCountsFromTheNextLookup) {
  std::unique_ptr<UsuariosPg> u = crea(pg_.conexion(), 1);
  EXPECT_EQ(busca(u.get(), "ana").clave, "clave-ana");
  ASSERT_TRUE(pg_.sql("UPDATE clients_brondel SET clave = 'nueva' WHERE name = 'ana';"));
  EXPECT_EQ(busca(u.get(), "ana").clave, "nueva");
  ASSERT_TRUE(pg_.sql("DELETE FROM clients_brondel WHERE name = 'ana';"));
  EXPECT_EQ(busca(u.get(), "ana").b, Busqueda::desconocido);
  EXPECT_EQ(busca(u.get(), "luis").b, Busqueda::encontrado);
}

TEST_F(UsuariosPgTest, AColumnAddedToTheTableIsTakenAtTheNextLookup) {
  std::unique_ptr<UsuariosPg> u = crea(pg_.conexion(), 1);
  EXPECT_EQ(busca(u.get(), "ana").clave, "clave-ana");
  // The prepared statement's columns change under it: prepared again within the lookup.
  ASSERT_TRUE(
      pg_.sql("ALTER TABLE clients_brondel ADD COLUMN clave_hash text, ADD COLUMN otra int;"
              "UPDATE clients_brondel SET clave_hash = '$h$1' WHERE name = 'ana';"));
  Respuesta r = busca(u.get(), "ana");
  EXPECT_EQ(r.b, Busqueda::encontrado);
  EXPECT_EQ(r.clave, "$h$1");
  EXPECT_EQ(busca(u.get(), "luis").clave, "clave-luis");   // NULL hash: the key as given
  DataUser user;
  std::memset(&user, 0, sizeof user);
  std::snprintf(user.name, sizeof user.name, "ana");
  char raiz[kLenRoot];
  ASSERT_TRUE(u->getDataUser(&user, raiz));
  EXPECT_STREQ(user.clave, "clave-ana");
  // A column the lookup needs gone, then the table: the database cannot answer for its
  // users, now or later.
  ASSERT_TRUE(pg_.sql("ALTER TABLE clients_brondel DROP COLUMN path_raid;"));
  EXPECT_EQ(busca(u.get(), "ana").b, Busqueda::desconocido);
  EXPECT_TRUE(hayLinea(log_, "Error columna que falta en PostgreSQL: path_raid"));
  ASSERT_TRUE(pg_.sql("DROP TABLE clients_brondel;"));
  EXPECT_EQ(busca(u.get(), "ana").b, Busqueda::desconocido);
  EXPECT_TRUE(hayLinea(log_, "Error en consulta a PostgreSQL: ERROR:  relation"));
}

TEST_F(UsuariosPgTest, AStoppedServerIsUnavailableAndUsedAgainOnceItIsBack) {
  std::unique_ptr<UsuariosPg> u = crea(pg_.conexion(), 2);
  EXPECT_EQ(busca(u.get(), "ana").b, Busqueda::encontrado);
  ASSERT_TRUE(pg_.para());
  EXPECT_EQ(busca(u.get(), "ana").b, Busqueda::noDisponible);
  EXPECT_EQ(busca(u.get(), "nadie").b, Busqueda::noDisponible);
  ASSERT_TRUE(pg_.reanuda());
  EXPECT_EQ(busca(u.get(), "ana").b, Busqueda::encontrado);
  EXPECT_EQ(busca(u.get(), "nadie").b, Busqueda::desconocido);
  // Restarted with connections in the pool: those are replaced within the same lookup.
  ASSERT_TRUE(pg_.para());
  ASSERT_TRUE(pg_.reanuda());
  log_.limpia();
  EXPECT_EQ(busca(u.get(), "ana").b, Busqueda::encontrado);
  EXPECT_TRUE(hayLinea(log_, "Conexion con PostgreSQL perdida: se abre otra"));
}

TEST_F(UsuariosPgTest, AHungServerIsUnavailableAtTheBound) {
  std::unique_ptr<UsuariosPg> u = crea(pg_.conexion(), 2, 1000);
  EXPECT_EQ(busca(u.get(), "ana").b, Busqueda::encontrado);
  ASSERT_TRUE(pg_.congela());
  // One lookup on the pooled connection, which never answers; two more need new ones,
  // which the stopped server never lets in; one waits for a free connection.
  std::vector<Busqueda> b(4);
  std::vector<std::thread> hilos;
  for (std::size_t i = 0; i < b.size(); ++i)
    hilos.emplace_back([&, i] { b[i] = busca(u.get(), "ana").b; });
  for (std::thread& t : hilos) t.join();
  for (Busqueda x : b) EXPECT_EQ(x, Busqueda::noDisponible);
  EXPECT_TRUE(hayLinea(log_, "Plazo agotado en consulta a PostgreSQL"));
  EXPECT_TRUE(hayLinea(log_, "Plazo agotado al conectar con PostgreSQL"));
  ASSERT_TRUE(pg_.descongela());
  EXPECT_EQ(busca(u.get(), "ana").b, Busqueda::encontrado);
}

TEST_F(UsuariosPgTest, SixtyFourLookupsAtOnceShareThePool) {
  const int kConexiones = 4;
  std::unique_ptr<UsuariosPg> u = crea(pg_.conexion(), kConexiones, 30000);
  std::atomic<int> encontrados{0};
  std::atomic<bool> fin{false};
  std::atomic<int> maxAbiertas{0};
  std::atomic<int> maxServidor{0};
  std::thread vigia([&] {
    while (!fin) {
      maxAbiertas = std::max(maxAbiertas.load(), u->abiertas());
      maxServidor = std::max(maxServidor.load(), pg_.conexionesQuenrig());
    }
  });
  std::vector<std::thread> hilos;
  for (int i = 0; i < 64; ++i) {
    hilos.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n)
        if (busca(u.get(), (i + n) % 2 ? "ana" : "luis").b == Busqueda::encontrado) ++encontrados;
    });
  }
  for (std::thread& t : hilos) t.join();
  fin = true;
  vigia.join();
  EXPECT_EQ(encontrados, 64 * 20);
  EXPECT_LE(maxAbiertas, kConexiones);
  EXPECT_GE(maxAbiertas, 1);
  EXPECT_LE(maxServidor, kConexiones);
  EXPECT_LE(pg_.conexionesQuenrig(), kConexiones);
}

TEST_F(UsuariosPgTest, AKeyStoredAsAHashInPostgresqlLogsIn) {
  // Made on Linux (Python's hashlib) for "Secreta1", as quenrig-admin hash prints one.
  const std::string hash =
      "$pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw$/fj0J1tn+P2svhA5Kg0DQoZ5g4/xve6nUELYi5nvXso";
  TempDir raiz;
  ASSERT_TRUE(pg_.sql("UPDATE clients_brondel SET clave = " + texto(hash) +
                      ", path_raid = " + texto(raiz.path() + "/") + " WHERE name = 'ana';"));
  std::unique_ptr<UsuariosPg> u = crea(pg_.conexion(), 2, 30000);
  ServidorPrueba srv(u.get());
  ASSERT_TRUE(srv.arranca());
  struct Caso {
    const char* clave;
    bool entra;
  };
  for (const Caso& c : {Caso{"Secreta1", true}, Caso{"Secreta2", false}, Caso{"", false}}) {
    BrondelClient cl;
    ASSERT_TRUE(cl.conecta("127.0.0.1", srv.puerto()));
    EXPECT_EQ(cl.Presenta("ana", c.clave), c.entra) << c.clave;
  }
  EXPECT_TRUE(log_.espera("Clave erronea para usuario ana", 10000));
}

TEST_F(UsuariosPgTest, ServerLogsInOverLoopbackWithUsersFromPostgresql) {
  TempDir raiz;
  escribeFichero(raiz.file("a.txt"), "hola");
  ASSERT_TRUE(pg_.sql("UPDATE clients_brondel SET path_raid = " + texto(raiz.path() + "/") +
                      " WHERE name = 'ana';"));
  std::unique_ptr<UsuariosPg> u = crea(pg_.conexion(), 4, 30000);
  ServidorPrueba srv(u.get());
  ASSERT_TRUE(srv.arranca());
  {
    BrondelClient c;
    ASSERT_TRUE(c.conecta("127.0.0.1", srv.puerto()));
    EXPECT_FALSE(c.Presenta("ana", "otra"));
  }
  std::atomic<int> dentro{0};
  std::vector<std::thread> hilos;
  for (int i = 0; i < 64; ++i) {
    hilos.emplace_back([&] {
      BrondelClient c;
      if (c.conecta("127.0.0.1", srv.puerto()) && c.Presenta("ana", "clave-ana")) ++dentro;
      c.desconecta();
    });
  }
  for (std::thread& t : hilos) t.join();
  EXPECT_EQ(dentro, 64);
  EXPECT_LE(pg_.conexionesQuenrig(), 4);
  {
    TempDir destino;
    BrondelClient c;
    ASSERT_TRUE(c.conecta("127.0.0.1", srv.puerto()));
    ASSERT_TRUE(c.Presenta("ana", "clave-ana"));
    EXPECT_TRUE(c.DescargaFile("a.txt", destino.file("a.txt").c_str()));
    EXPECT_EQ(leeFichero(destino.file("a.txt")), "hola");
  }
  // The database gone: refused, never let in.
  ASSERT_TRUE(pg_.para());
  {
    BrondelClient c;
    ASSERT_TRUE(c.conecta("127.0.0.1", srv.puerto()));
    EXPECT_FALSE(c.Presenta("ana", "clave-ana"));
  }
  EXPECT_TRUE(log_.espera("Base de usuarios no disponible para usuario ana", 10000));
  ASSERT_TRUE(pg_.reanuda());
  {
    BrondelClient c;
    ASSERT_TRUE(c.conecta("127.0.0.1", srv.puerto()));
    EXPECT_TRUE(c.Presenta("ana", "clave-ana"));
  }
}

TEST_F(UsuariosPgTest, QuenrigTakesItsUsersFromPostgresqlAndNeverFromBrondelDb) {
  TempDir srv;
  TempDir raiz;
  escribeFichero(raiz.file("a.txt"), "hola");
  ASSERT_TRUE(pg_.sql("UPDATE clients_brondel SET path_raid = " + texto(raiz.path() + "/") +
                      " WHERE name = 'ana';"));
  int puerto;
  {
    Csock_svThread s;
    ASSERT_TRUE(s.liseningThread(0, "127.0.0.1", 1, 41));
    puerto = s.puerto();
  }
  // brondel.db knows another ana and a user of its own: neither may log in.
  const std::string db = srv.file("brondel.db");
  const std::string tablas =
      "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
      "path_raid TEXT);"
      "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, usuarios_pg TEXT, "
      "usuarios_pg_conexiones INTEGER, usuarios_pg_plazo INTEGER);"
      "INSERT INTO clients_brondel VALUES('ana', 1, 0, 'clave-sqlite', " +
      texto(raiz.path() + "/") + "), ('solo', 2, 0, 'clave-solo', " + texto(raiz.path() + "/") +
      ");"
      "INSERT INTO conf_brondel VALUES('127.0.0.1', " +
      std::to_string(puerto) + ", " + texto(pg_.conexion()) + ", 2, 2);";
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(c, tablas.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(c);

  TempDir tmp;
  ProcesoHijo q(QUENRIG_EXE, {}, srv.path(), tmp.file("out"), tmp.file("err"));
  auto salida = [&] { return leeFichero(tmp.file("out")); };
  for (int i = 0; i < 3000 && q.vivo() && salida().find("Servidor activo") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_THAT(salida(), HasSubstr("Servidor activo"));
  EXPECT_THAT(salida(), HasSubstr("Usuarios en PostgreSQL: host=127.0.0.1 port=" +
                                  std::to_string(pg_.puerto()) + " dbname=brondel (2 conexiones)"));
  EXPECT_THAT(salida(), Not(HasSubstr("pgpass")));
  struct Caso {
    const char* nombre;
    const char* user;
    const char* key;
    bool dentro;
  };
  const Caso casos[] = {
      {"key in postgresql", "ana", "clave-ana", true},
      {"key in brondel.db", "ana", "clave-sqlite", false},
      {"user only in brondel.db", "solo", "clave-solo", false},
  };
  for (const Caso& k : casos) {
    BrondelClient cl;
    ASSERT_TRUE(cl.conecta("127.0.0.1", puerto)) << k.nombre;
    EXPECT_EQ(cl.Presenta(k.user, k.key), k.dentro) << k.nombre;
    if (k.dentro) {
      TempDir destino;
      EXPECT_TRUE(cl.DescargaFile("a.txt", destino.file("a.txt").c_str())) << k.nombre;
      EXPECT_EQ(leeFichero(destino.file("a.txt")), "hola") << k.nombre;
    }
  }
  // The database stopped: refused; back: let in, without a restart.
  ASSERT_TRUE(pg_.para());
  {
    BrondelClient cl;
    ASSERT_TRUE(cl.conecta("127.0.0.1", puerto));
    EXPECT_FALSE(cl.Presenta("ana", "clave-ana"));
  }
  ASSERT_TRUE(pg_.reanuda());
  {
    BrondelClient cl;
    ASSERT_TRUE(cl.conecta("127.0.0.1", puerto));
    EXPECT_TRUE(cl.Presenta("ana", "clave-ana"));
  }
  EXPECT_TRUE(q.vivo());
  q.termina();
  EXPECT_THAT(salida(), Not(HasSubstr("pgpass")));
}

// A table locked for longer than many lookups' bound: however many logins wait, the database
// never holds more of the provider's connections than the pool's size (the pool keeps its
// connections through the time-outs rather than replacing them), a login whose bound has
// passed while it waited for a slot connects no more, and the line says what it waited for.
// Once the lock goes the pool serves again.
TEST_F(UsuariosPgTest, ALockedTableNeverOpensMoreConnectionsThanThePool) {
  const int kConexiones = 2;
  std::unique_ptr<UsuariosPg> u = crea(pg_.conexion(), kConexiones, 300);
  ASSERT_EQ(busca(u.get(), "ana").b, Busqueda::encontrado);
  std::atomic<bool> bloqueada{false};
  std::thread candado([&] {
    bloqueada = true;
    pg_.sql(
        "BEGIN; LOCK TABLE clients_brondel IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(4);"
        "COMMIT;");
  });
  while (!bloqueada) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<bool> fin{false};
  std::size_t maxServidor = 0;
  std::set<long> distintos;
  std::atomic<int> maxAbiertas{0};
  std::thread vigia([&] {
    while (!fin) {
      std::vector<long> p = pg_.pidsQuenrig();
      maxServidor = std::max(maxServidor, p.size());
      distintos.insert(p.begin(), p.end());
      maxAbiertas = std::max(maxAbiertas.load(), u->abiertas());
    }
  });
  std::vector<std::thread> hilos;
  for (int i = 0; i < 24; ++i)
    hilos.emplace_back([&] {
      for (int n = 0; n < 6; ++n) busca(u.get(), "ana");
    });
  for (std::thread& t : hilos) t.join();
  candado.join();
  fin = true;
  vigia.join();
  EXPECT_LE(maxServidor, static_cast<std::size_t>(kConexiones));
  EXPECT_LE(distintos.size(), static_cast<std::size_t>(kConexiones));
  EXPECT_LE(maxAbiertas, kConexiones);
  EXPECT_TRUE(hayLinea(log_, "Plazo agotado esperando conexion libre con PostgreSQL"));
  int alConectar = 0;
  for (const std::string& l : log_.lineas())
    alConectar += l == "Plazo agotado al conectar con PostgreSQL";
  EXPECT_EQ(alConectar, 0) << "nobody connected with its bound gone";
  EXPECT_EQ(busca(u.get(), "ana").b, Busqueda::encontrado);
}
