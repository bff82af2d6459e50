#include "BrondelFiller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CppSQLite3.h"
#include "protocolo.h"
#include "testutil.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

namespace {

void creaDb(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string texto = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << texto;
}

// Runs the test inside a directory, as the server runs inside its own.
class EnDirectorio {
public:
  explicit EnDirectorio(const std::string& dir) : previo_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~EnDirectorio() {
    std::error_code ec;
    fs::current_path(previo_, ec);
  }

private:
  fs::path previo_;
};

const char kClientes[] =
    "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT,"
    "                             path_raid TEXT, extra TEXT);"
    "CREATE TABLE conf_brondel(ip TEXT, port INTEGER);"
    "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000);"
    "INSERT INTO clients_brondel VALUES('ana', 1, 7, 'Secreta', '/srv/ana/', 'x');"
    "INSERT INTO clients_brondel VALUES('dup', 2, 1, 'vieja', '/viejo/', NULL);"
    "INSERT INTO clients_brondel VALUES('dup', 3, 2, 'nueva', '/nuevo/', NULL);"
    "INSERT INTO clients_brondel VALUES('nulos', NULL, NULL, NULL, NULL, NULL);"
    "INSERT INTO clients_brondel VALUES('a''b', 10, 0, 'k10', 'C:\\u10\\', NULL);"
    "INSERT INTO clients_brondel VALUES('x;y', 11, 0, 'k11', '/u11/', NULL);"
    "INSERT INTO clients_brondel VALUES(''' OR 1=1 --', 12, 0, 'k12', '/u12/', NULL);"
    "INSERT INTO clients_brondel VALUES('a\"b', 13, 0, 'k13', '/u13/', NULL);";

// A record and root buffer filled with marks, to see what a lookup wrote.
struct Consulta {
  DataUser user;
  char root[kLenRoot];

  explicit Consulta(const char* nombre) {
    std::memset(&user, 0x5a, sizeof user);
    std::memset(root, 0x5a, sizeof root);
    user.id = 555;
    user.permisos = 666;
    std::strcpy(user.clave, "antes");
    std::strcpy(root, "raiz-antes");
    std::size_t n = std::min(std::strlen(nombre), sizeof user.name - 1);
    std::memcpy(user.name, nombre, n);
    user.name[n] = '\0';
  }
};

class BrondelFillerTest : public ::testing::Test {
protected:
  BrondelFillerTest() : cd(dir.path()) {}

  std::string db() const { return dir.file("brondel.db"); }
  void crea(const std::string& sql) { creaDb(db(), sql); }

  TempDir dir;
  EnDirectorio cd;   // left before dir is removed
  LogCapture log;
};

}   // namespace

TEST_F(BrondelFillerTest, LooksUsersUpByExactName) {
  crea(kClientes);
  const std::string antes = leeFichero(db());
  BrondelFiller filler;
  ASSERT_TRUE(filler.inicializaDb());
  log.limpia();

  struct Caso {
    const char* nombre;
    bool encontrado;
    int id;
    int permisos;
    const char* clave;
    const char* root;
  };
  const Caso casos[] = {
      // clang-format off
      {"ana", true, 1, 7, "Secreta", "/srv/ana/"},
      {"dup", true, 3, 2, "nueva", "/nuevo/"},   // the last row read wins
      {"nulos", true, -1, 0, "", ""},
      {"a'b", true, 10, 0, "k10", "C:\\u10\\"},
      {"x;y", true, 11, 0, "k11", "/u11/"},
      {"' OR 1=1 --", true, 12, 0, "k12", "/u12/"},
      {"a\"b", true, 13, 0, "k13", "/u13/"},
      {"nadie", false, 0, 0, nullptr, nullptr},
      {"ANA", false, 0, 0, nullptr, nullptr},
      {"ana ", false, 0, 0, nullptr, nullptr},
      {"", false, 0, 0, nullptr, nullptr},
      {"ana' --", false, 0, 0, nullptr, nullptr},
      {"' OR '1'='1", false, 0, 0, nullptr, nullptr},
      {"x'; DROP TABLE clients_brondel; --", false, 0, 0, nullptr, nullptr},
      {"\" OR \"\"=\"", false, 0, 0, nullptr, nullptr},
      // clang-format on
  };
  for (const Caso& c : casos) {
    Consulta q(c.nombre);
    const Consulta intacta = q;
    ASSERT_EQ(filler.getDataUser(&q.user, q.root), c.encontrado) << c.nombre;
    if (c.encontrado) {
      EXPECT_EQ(q.user.id, c.id) << c.nombre;
      EXPECT_EQ(q.user.permisos, c.permisos) << c.nombre;
      EXPECT_STREQ(q.user.clave, c.clave) << c.nombre;
      EXPECT_STREQ(q.root, c.root) << c.nombre;
      // Nothing else of the record is touched.
      EXPECT_EQ(q.user.reservado0, intacta.user.reservado0) << c.nombre;
      EXPECT_EQ(std::memcmp(q.user.reservado1, intacta.user.reservado1, 8), 0) << c.nombre;
      EXPECT_EQ(std::memcmp(q.user.name, intacta.user.name, kLenTexto), 0) << c.nombre;
    } else {
      EXPECT_EQ(std::memcmp(&q, &intacta, sizeof q), 0) << c.nombre;
    }
  }
  EXPECT_THAT(log.lineas(), IsEmpty());
  EXPECT_EQ(leeFichero(db()), antes);
}

TEST_F(BrondelFillerTest, ReadsNoMoreThanTheNameField) {
  const std::string treintaYUno(31, 'n');
  crea(
      "CREATE TABLE clients_brondel(name, id, permisos, clave, path_raid);"
      "INSERT INTO clients_brondel VALUES('" +
      treintaYUno + "', 5, 0, 'k', '/r/');");
  BrondelFiller filler;
  ASSERT_TRUE(filler.inicializaDb());
  Consulta q("");
  std::memset(q.user.name, 'n', sizeof q.user.name);   // no terminator
  EXPECT_TRUE(filler.getDataUser(&q.user, q.root));
  EXPECT_EQ(q.user.id, 5);
  EXPECT_EQ(filler.getDataUser(nullptr, q.root), false);
  EXPECT_EQ(filler.getDataUser(&q.user, nullptr), false);
}

TEST_F(BrondelFillerTest, RefusesValuesLongerThanTheirBuffers) {
  struct Caso {
    const char* que;
    std::size_t clave;
    std::size_t root;
    bool encontrado;
  };
  const Caso casos[] = {
      // clang-format off
      {"longest that fit", 31, 259, true},
      {"clave 32", 32, 259, false},
      {"path_raid 260", 31, 260, false},
      {"both far too long", 4000, 9000, false},
      // clang-format on
  };
  int n = 0;
  for (const Caso& c : casos) {
    const std::string nombre = "u" + std::to_string(n++);
    crea(
        "CREATE TABLE IF NOT EXISTS clients_brondel(name, id, permisos, clave, path_raid);"
        "INSERT INTO clients_brondel VALUES('" +
        nombre + "', 1, 1, '" + std::string(c.clave, 'k') + "', '" + std::string(c.root - 1, 'r') +
        "/');");
  }
  BrondelFiller filler;
  ASSERT_TRUE(filler.inicializaDb());
  n = 0;
  for (const Caso& c : casos) {
    log.limpia();
    const std::string nombre = "u" + std::to_string(n++);
    Consulta q(nombre.c_str());
    const Consulta intacta = q;
    ASSERT_EQ(filler.getDataUser(&q.user, q.root), c.encontrado) << c.que;
    if (c.encontrado) {
      EXPECT_EQ(std::strlen(q.user.clave), c.clave) << c.que;
      EXPECT_EQ(std::strlen(q.root), c.root) << c.que;
    } else {
      EXPECT_EQ(std::memcmp(&q, &intacta, sizeof q), 0) << c.que;
      ASSERT_EQ(log.lineas().size(), 1u) << c.que;
      EXPECT_EQ(log.lineas()[0].find("kkkk"), std::string::npos) << c.que;   // never the key
    }
  }
}

TEST_F(BrondelFillerTest, ColumnInAnotherCaseFailsEveryLookup) {
  crea(
      "CREATE TABLE clients_brondel(name, id, permisos, Clave, path_raid);"
      "INSERT INTO clients_brondel VALUES('ana', 1, 0, 'k', '/srv/ana/');");
  BrondelFiller filler;
  ASSERT_TRUE(filler.inicializaDb());
  for (const char* nombre : {"ana", "nadie"}) {
    Consulta q(nombre);
    EXPECT_FALSE(filler.getDataUser(&q.user, q.root)) << nombre;
    EXPECT_STREQ(q.user.clave, "antes") << nombre;
    EXPECT_STREQ(q.root, "raiz-antes") << nombre;
  }
  // Only the lookup that reached a row asked for the column.
  EXPECT_THAT(log.lineas("BrondelFiller"),
              ElementsAre("Error al leer db: CPPSQLITE_ERROR[1000]: Invalid field name requested"));
}

TEST_F(BrondelFillerTest, ReadsTheListenAddress) {
  struct Caso {
    const char* que;
    std::string sql;
    bool encontrado;
    const char* ip;
    int puerto;
  };
  const std::string largo(128, '1');
  const Caso casos[] = {
      // clang-format off
      {"one row", "CREATE TABLE conf_brondel(ip, port); INSERT INTO conf_brondel VALUES('::1', 81);",
       true, "::1", 81},
      {"two rows, last wins",
       "CREATE TABLE conf_brondel(port INTEGER, ip TEXT, nota TEXT);"
       "INSERT INTO conf_brondel VALUES(81, '10.0.0.1', 'a');"
       "INSERT INTO conf_brondel VALUES(82, '10.0.0.2', 'b');",
       true, "10.0.0.2", 82},
      {"nulls", "CREATE TABLE conf_brondel(ip, port); INSERT INTO conf_brondel VALUES(NULL, NULL);",
       true, "", -1},
      {"longest ip", "CREATE TABLE conf_brondel(ip, port); INSERT INTO conf_brondel VALUES('" +
       std::string(127, '1') + "', 9);", true, nullptr, 9},
      {"no row", "CREATE TABLE conf_brondel(ip, port);", false, "", -1},
      {"no table", "CREATE TABLE clients_brondel(name);", false, "", -1},
      {"column in another case",
       "CREATE TABLE conf_brondel(IP, port); INSERT INTO conf_brondel VALUES('::1', 81);", false,
       "", -1},
      {"ip too long",
       "CREATE TABLE conf_brondel(ip, port); INSERT INTO conf_brondel VALUES('" + largo + "', 9);",
       false, "", -1},
      // clang-format on
  };
  for (const Caso& c : casos) {
    fs::remove(db());
    crea(c.sql);
    BrondelFiller filler;
    ASSERT_TRUE(filler.inicializaDb()) << c.que;
    char ip[kLenIpServer];
    std::memset(ip, 'z', sizeof ip);
    int puerto = 12345;
    EXPECT_EQ(filler.getServer(ip, &puerto), c.encontrado) << c.que;
    ASSERT_NE(std::memchr(ip, '\0', sizeof ip), nullptr) << c.que;
    if (c.ip) {
      EXPECT_STREQ(ip, c.ip) << c.que;
    } else {
      EXPECT_EQ(std::strlen(ip), 127u) << c.que;
    }
    EXPECT_EQ(puerto, c.puerto) << c.que;
  }
}

TEST_F(BrondelFillerTest, WithoutFileCreatesNothing) {
  BrondelFiller filler;
  EXPECT_FALSE(filler.inicializaDb());
  EXPECT_EQ(filler.db, nullptr);
  EXPECT_THAT(log.lineas("BrondelFiller"),
              ElementsAre("Error no se encuentra archivo db: brondel.db"));

  Consulta q("ana");
  const Consulta intacta = q;
  EXPECT_FALSE(filler.getDataUser(&q.user, q.root));
  EXPECT_EQ(std::memcmp(&q, &intacta, sizeof q), 0);
  char ip[kLenIpServer] = "intacta";
  int puerto = 77;
  EXPECT_FALSE(filler.getServer(ip, &puerto));
  EXPECT_STREQ(ip, "intacta");
  EXPECT_EQ(puerto, 77);
  EXPECT_FALSE(existeFichero(db()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(BrondelFillerTest, UnreadableFilesRefuseLogins) {
  struct Caso {
    const char* que;
    bool directorio;
    bool abre;
    const char* linea;
  };
  const Caso casos[] = {
      // clang-format off
      {"not a database", false, true,
       "Error al leer db: UNKNOWN_ERROR[26]: file is not a database"},
      {"a directory", true, false, "Error al arbrir db: brondel.db"},
      // clang-format on
  };
  const std::string basura = bytesAzar(8192, 3);
  for (const Caso& c : casos) {
    fs::remove_all(db());
    if (c.directorio)
      fs::create_directory(db());
    else
      escribeFichero(db(), basura);
    log.limpia();
    BrondelFiller filler;
    EXPECT_EQ(filler.inicializaDb(), c.abre) << c.que;
    EXPECT_NE(filler.db, nullptr) << c.que;
    Consulta q("ana");
    const Consulta intacta = q;
    EXPECT_FALSE(filler.getDataUser(&q.user, q.root)) << c.que;
    EXPECT_EQ(std::memcmp(&q, &intacta, sizeof q), 0) << c.que;
    char ip[kLenIpServer] = "x";
    int puerto = 1;
    EXPECT_FALSE(filler.getServer(ip, &puerto)) << c.que;
    EXPECT_STREQ(ip, "") << c.que;
    EXPECT_EQ(puerto, -1) << c.que;
    EXPECT_THAT(log.lineas("BrondelFiller"), ::testing::Contains(c.linea)) << c.que;
    if (!c.directorio) {
      EXPECT_EQ(leeFichero(db()), basura) << c.que;
    }
    // Nothing appears beside the file: no journal, no new database.
    int entradas = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      (void)e;
      ++entradas;
    }
    EXPECT_EQ(entradas, 1) << c.que;
  }
}

TEST_F(BrondelFillerTest, ServesManyThreadsAtOnce) {
  std::string sql =
      "CREATE TABLE clients_brondel(name, id, permisos, clave, path_raid);"
      "CREATE TABLE conf_brondel(ip, port); INSERT INTO conf_brondel VALUES('0.0.0.0', 4000);";
  const int kUsuarios = 50;
  for (int i = 0; i < kUsuarios; ++i) {
    const std::string n = std::to_string(i);
    sql += "INSERT INTO clients_brondel VALUES('u" + n + "', " + n + ", " + n + "0, 'k" + n +
           "', '/home/u" + n + "/');";
  }
  crea(sql);
  BrondelFiller filler;
  ASSERT_TRUE(filler.inicializaDb());

  const int kHilos = 8;
  const int kVueltas = 200;
  std::atomic<int> malas{0};
  std::vector<std::thread> hilos;
  for (int h = 0; h < kHilos; ++h) {
    hilos.emplace_back([&, h] {
      for (int v = 0; v < kVueltas; ++v) {
        const int i = (h * 7 + v) % (kUsuarios + 1);   // kUsuarios: a user with no row
        const std::string n = std::to_string(i);
        Consulta q(("u" + n).c_str());
        const bool ok = filler.getDataUser(&q.user, q.root);
        const bool bien = i == kUsuarios
                              ? !ok && std::strcmp(q.user.clave, "antes") == 0
                              : ok && q.user.id == i && q.user.permisos == i * 10 &&
                                    q.user.clave == "k" + n && q.root == "/home/u" + n + "/";
        if (!bien) ++malas;
        if (v % 50 == 0) {
          char ip[kLenIpServer];
          int puerto = 0;
          if (!filler.getServer(ip, &puerto) || puerto != 4000 || std::strcmp(ip, "0.0.0.0") != 0)
            ++malas;
        }
      }
    });
  }
  for (std::thread& t : hilos) t.join();
  EXPECT_EQ(malas.load(), 0);
  EXPECT_THAT(log.lineas(), IsEmpty());
}

TEST_F(BrondelFillerTest, SchemaFileMakesAUsableDatabase) {
  // Found through this source's path; under Wine the Linux root is drive Z:.
  const std::string schema =
      fs::path(__FILE__).parent_path().generic_string() + "/../../server/schema.sql";
  std::string texto = leeFichero(schema);
  if (texto.empty()) texto = leeFichero("Z:" + schema);
  if (texto.empty()) GTEST_SKIP() << "no schema.sql at " << schema;
  crea(texto +
       "INSERT INTO clients_brondel(name, id, clave, path_raid) VALUES('ana', 4, 'k', '/a/');"
       "INSERT INTO conf_brondel(ip, port, max_por_direccion) VALUES('127.0.0.1', 4000, 2000);");
  BrondelFiller filler;
  ASSERT_TRUE(filler.inicializaDb());
  Consulta q("ana");
  ASSERT_TRUE(filler.getDataUser(&q.user, q.root));
  EXPECT_EQ(q.user.id, 4);
  EXPECT_EQ(q.user.permisos, 0);
  EXPECT_STREQ(q.user.clave, "k");
  EXPECT_STREQ(q.root, "/a/");
  AjustesServidor a;
  ASSERT_TRUE(filler.getAjustes(&a));
  EXPECT_EQ(a.maxPorDireccion, 2000);
  EXPECT_EQ(a.maxConexiones, 1024);
  char ip[kLenIpServer];
  int puerto = 0;
  ASSERT_TRUE(filler.getServer(ip, &puerto));
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(puerto, 4000);
}

// The only test that touches the process-wide provider.
TEST_F(BrondelFillerTest, GetFillerStartsOnlyOnce) {
  BrondelFiller* f = getFiller();
  ASSERT_NE(f, nullptr);
  EXPECT_THAT(
      log.lineas("BrondelFiller"),
      ElementsAre("Error no se encuentra archivo db: brondel.db", "Error al inicializar db"));
  crea(kClientes);
  log.limpia();
  EXPECT_EQ(getFiller(), f);
  EXPECT_THAT(log.lineas(), IsEmpty());
  // The start is not retried, but the lookups follow the file that the name has now.
  Consulta q("ana");
  EXPECT_TRUE(f->getDataUser(&q.user, q.root));
}

// The database is maintained the usual ways while the server runs; each change is seen at
// the next lookup, with no restart.
TEST_F(BrondelFillerTest, FollowsTheFileThePathNamesNow) {
  const std::string otra = dir.file("nueva.db");
  auto conClave = [](const char* clave) {
    return std::string(
               "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT,"
               " path_raid TEXT);"
               "CREATE TABLE conf_brondel(ip TEXT, port INTEGER);"
               "INSERT INTO clients_brondel VALUES('ana', 1, 0, '") +
           clave + "', '/srv/ana/');";
  };
  crea(conClave("primera"));
  BrondelFiller filler;
  ASSERT_TRUE(filler.inicializaDb());
  auto clave = [&]() -> std::string {
    Consulta q("ana");
    return filler.getDataUser(&q.user, q.root) ? q.user.clave : "(no)";
  };
  EXPECT_EQ(clave(), "primera");
  // Changed in place: truncated, then restored with a copy; the same file throughout.
  auto bytesDe = [&](const std::string& sql) {
    fs::remove(otra);
    creaDb(otra, sql);
    return leeFichero(otra);
  };
  const std::string cuarta = bytesDe(conClave("cuarta"));
  escribeFichero(db(), "");
  EXPECT_EQ(clave(), "(no)");
  escribeFichero(db(), cuarta);
  EXPECT_EQ(clave(), "cuarta");
  // A NULL stored key reads as the empty text; the connection process refuses it.
  escribeFichero(db(), bytesDe(conClave("x") + "UPDATE clients_brondel SET clave = NULL;"));
  EXPECT_EQ(clave(), "");

  // Replaced by a rename, as a tool that writes safely does. Windows keeps a file that is
  // open from being renamed over or deleted: there the path goes on naming the open one.
  fs::remove(otra);
  creaDb(otra, conClave("segunda"));
  std::error_code ec;
  fs::rename(otra, db(), ec);
  if (ec) GTEST_SKIP() << "an open database cannot be replaced here: " << ec.message();
  EXPECT_EQ(clave(), "segunda");
  // Deleted: nobody logs in; created again: seen again.
  fs::remove(db());
  EXPECT_EQ(clave(), "(no)");
  EXPECT_EQ(clave(), "(no)");
  crea(conClave("tercera"));
  EXPECT_EQ(clave(), "tercera");
}

TEST_F(BrondelFillerTest, ReadsOptionalSettingsWithDefaults) {
  struct Caso {
    const char* que;
    const char* sql;
    AjustesServidor esperado;
    const char* linea;   // expected log line, or null
  };
  const char* base = "CREATE TABLE clients_brondel(name TEXT);";
  const Caso casos[] = {
      // clang-format off
      {"no columns", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER);"
                     "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000);",
       AjustesServidor{1024, 64, 60, 1024, 60, 256, "", 4, 3, -1, 65536, 16, 3, 1024, "", "", 0}, nullptr},
      {"all columns", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, max_conexiones INTEGER,"
                      " max_por_direccion INTEGER, plazo_presentacion INTEGER,"
                      " velocidad_minima INTEGER, ventana_velocidad INTEGER,"
                      " memoria_descargas INTEGER);"
                      "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000, 2000, 1500, 5, 100, 30, 64);",
       AjustesServidor{2000, 1500, 5, 100, 30, 64, "", 4, 3, -1, 65536, 16, 3, 1024, "", "", 0}, nullptr},
      {"a bad rate", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, velocidad_minima INTEGER,"
                     " memoria_descargas INTEGER);"
                     "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000, 0, 32);",
       AjustesServidor{1024, 64, 60, 1024, 60, 32, "", 4, 3, -1, 65536, 16, 3, 1024, "", "", 0}, "Valor no valido en db: velocidad_minima"},
      {"NULL and a bad value", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER,"
                               " max_por_direccion INTEGER, plazo_presentacion INTEGER);"
                               "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000, NULL, 0);",
       AjustesServidor{1024, 64, 60, 1024, 60, 256, "", 4, 3, -1, 65536, 16, 3, 1024, "", "", 0}, "Valor no valido en db: plazo_presentacion"},
      {"balancers", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, proxies_confiables TEXT);"
                    "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000,"
                    " ' 10.0.0.1,::1  2001:DB8:0:0:0:0:0:1,');",
       AjustesServidor{1024, 64, 60, 1024, 60, 256, "10.0.0.1 ::1 2001:db8::1", 4, 3, -1, 65536, 16, 3, 1024, "", "", 0}, nullptr},
      {"no balancers", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, proxies_confiables TEXT);"
                       "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000, NULL);",
       AjustesServidor{1024, 64, 60, 1024, 60, 256, "", 4, 3, -1, 65536, 16, 3, 1024, "", "", 0}, nullptr},
      {"a balancer by name", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER,"
                             " proxies_confiables TEXT);"
                             "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000,"
                             " '10.0.0.1, balanceador');",
       AjustesServidor{1024, 64, 60, 1024, 60, 256, "", 4, 3, -1, 65536, 16, 3, 1024, "", "", 0}, "Valor no valido en db: proxies_confiables"},
      {"extensions off", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, extensiones INTEGER);"
                         "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000, 0);",
       AjustesServidor{1024, 64, 60, 1024, 60, 256, "", 4, 3, 0, 65536, 16, 3, 1024, "", "", 0}, nullptr},
      {"extensions on", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, extensiones INTEGER);"
                        "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000, 1);",
       AjustesServidor{1024, 64, 60, 1024, 60, 256, "", 4, 3, 1, 65536, 16, 3, 1024, "", "", 0}, nullptr},
      {"extensions neither", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, extensiones INTEGER);"
                             "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000, 2);",
       AjustesServidor{1024, 64, 60, 1024, 60, 256, "", 4, 3, -1, 65536, 16, 3, 1024, "", "", 0}, "Valor no valido en db: extensiones"},
      {"digests kept", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, resumenes_entradas INTEGER,"
                       " resumenes_memoria INTEGER);"
                       "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000, 100, 0);",
       AjustesServidor{1024, 64, 60, 1024, 60, 256, "", 4, 3, -1, 100, 16, 3, 1024, "", "", 0}, "Valor no valido en db: resumenes_memoria"},
      {"lookup bound", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, usuarios_plazo INTEGER);"
                       "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000, 7);",
       AjustesServidor{1024, 64, 60, 1024, 60, 256, "", 4, 3, -1, 65536, 16, 7, 1024, "", "", 0}, nullptr},
      {"tls", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, tls_certificado TEXT,"
              " tls_clave TEXT, tls_obligatorio INTEGER);"
              "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000, '/etc/c.pem', '/etc/k.pem', 1);",
       AjustesServidor{1024, 64, 60, 1024, 60, 256, "", 4, 3, -1, 65536, 16, 3, 1024, "/etc/c.pem", "/etc/k.pem", 1}, nullptr},
      {"tls required neither", "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, tls_obligatorio INTEGER);"
                               "INSERT INTO conf_brondel VALUES('127.0.0.1', 4000, 3);",
       AjustesServidor{1024, 64, 60, 1024, 60, 256, "", 4, 3, -1, 65536, 16, 3, 1024, "", "", 0}, "Valor no valido en db: tls_obligatorio"},
      // clang-format on
  };
  for (const Caso& c : casos) {
    fs::remove(db());
    crea(std::string(base) + c.sql);
    log.limpia();
    BrondelFiller filler;
    ASSERT_TRUE(filler.inicializaDb()) << c.que;
    AjustesServidor a;
    EXPECT_TRUE(filler.getAjustes(&a)) << c.que;
    EXPECT_EQ(a.maxConexiones, c.esperado.maxConexiones) << c.que;
    EXPECT_EQ(a.maxPorDireccion, c.esperado.maxPorDireccion) << c.que;
    EXPECT_EQ(a.plazoPresentacion, c.esperado.plazoPresentacion) << c.que;
    EXPECT_EQ(a.velocidadMinima, c.esperado.velocidadMinima) << c.que;
    EXPECT_EQ(a.ventanaVelocidad, c.esperado.ventanaVelocidad) << c.que;
    EXPECT_EQ(a.memoriaDescargas, c.esperado.memoriaDescargas) << c.que;
    EXPECT_EQ(a.proxiesConfiables, c.esperado.proxiesConfiables) << c.que;
    EXPECT_EQ(a.extensiones, c.esperado.extensiones) << c.que;
    EXPECT_EQ(a.resumenesEntradas, c.esperado.resumenesEntradas) << c.que;
    EXPECT_EQ(a.resumenesMemoria, c.esperado.resumenesMemoria) << c.que;
    EXPECT_EQ(a.usuariosPlazo, c.esperado.usuariosPlazo) << c.que;
    EXPECT_EQ(a.tlsCertificado, c.esperado.tlsCertificado) << c.que;
    EXPECT_EQ(a.tlsClave, c.esperado.tlsClave) << c.que;
    EXPECT_EQ(a.tlsObligatorio, c.esperado.tlsObligatorio) << c.que;
    if (c.linea) {
      EXPECT_THAT(log.lineas("BrondelFiller"), ::testing::Contains(c.linea)) << c.que;
    }
  }
}

TEST_F(BrondelFillerTest, LookupTellsAnUnknownUserFromAStoreThatCannotAnswer) {
  struct Caso {
    const char* nombre;
    const char* sql;   // "" leaves no file
    const char* usuario;
    Busqueda esperado;
    const char* guardada;
    bool antigua;   // what getDataUser, which reads clave only, answers
  };
  const std::string largo = "$pbkdf2-sha256$" + std::string(240, 'h');   // 255 bytes
  const std::string conHash =
      "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT,"
      "                             path_raid TEXT, clave_hash TEXT);"
      "INSERT INTO clients_brondel VALUES('ana', 1, 0, 'dada', '/srv/ana/', '$pbkdf2-sha256$1$x');"
      "INSERT INTO clients_brondel VALUES('sin', 6, 0, 'dada6', '/srv/sin/', 'no-hash');"
      "INSERT INTO clients_brondel VALUES('eva', 2, 0, 'dada2', '/srv/eva/', NULL);"
      "INSERT INTO clients_brondel VALUES('rut', 3, 0, 'dada3', '/srv/rut/', '');"
      "INSERT INTO clients_brondel VALUES('leo', 4, 0, 'x', '/srv/leo/', '" +
      largo +
      "');"
      "INSERT INTO clients_brondel VALUES('max', 5, 0, 'x', '/srv/max/', '" +
      largo +
      "h');"
      "INSERT INTO clients_brondel VALUES('eve', 7, 0, '" +
      std::string(32, 'k') +
      "', '/srv/eve/', NULL);"
      "INSERT INTO clients_brondel VALUES('ivo', 8, 0, '" +
      largo + "', '/srv/ivo/', NULL);";
  const Caso casos[] = {
      // clang-format off
      {"hash column", conHash.c_str(), "ana", Busqueda::encontrado, "$pbkdf2-sha256$1$x", true},
      {"not a hash text", conHash.c_str(), "sin", Busqueda::desconocido, nullptr, true},
      {"hash NULL: the key as given", conHash.c_str(), "eva", Busqueda::encontrado, "dada2", true},
      {"hash empty: the key as given", conHash.c_str(), "rut", Busqueda::encontrado, "dada3", true},
      {"hash of 255 bytes", conHash.c_str(), "leo", Busqueda::encontrado, largo.c_str(), true},
      {"hash over 255 bytes", conHash.c_str(), "max", Busqueda::desconocido, nullptr, true},
      {"key as given of 32 bytes", conHash.c_str(), "eve", Busqueda::desconocido, nullptr, false},
      {"hash of 255 bytes in clave", conHash.c_str(), "ivo", Busqueda::encontrado, largo.c_str(), false},
      {"unknown", conHash.c_str(), "bob", Busqueda::desconocido, nullptr, false},
      {"old schema", kClientes, "ana", Busqueda::encontrado, "Secreta", true},
      {"no table", "CREATE TABLE otra(x);", "ana", Busqueda::desconocido, nullptr, false},
      {"a column missing", "CREATE TABLE clients_brondel(name, id, permisos, clave);"
       "INSERT INTO clients_brondel VALUES('ana', 1, 0, 'k');", "ana", Busqueda::desconocido, nullptr, false},
      {"no file", "", "ana", Busqueda::noDisponible, nullptr, false},
      // clang-format on
  };
  for (const Caso& c : casos) {
    std::error_code ec;
    fs::remove(db(), ec);
    if (*c.sql) crea(c.sql);
    BrondelFiller filler;
    EXPECT_EQ(filler.inicializaDb(), *c.sql != '\0') << c.nombre;
    Consulta q(c.usuario);
    char guardada[kLenClaveGuardada];
    std::strcpy(guardada, "antes");
    EXPECT_EQ(filler.buscaUsuario(&q.user, guardada, q.root), c.esperado) << c.nombre;
    if (c.guardada) {
      EXPECT_STREQ(guardada, c.guardada) << c.nombre;
    } else {
      EXPECT_STREQ(guardada, "antes") << c.nombre;
      EXPECT_STREQ(q.root, "raiz-antes") << c.nombre;
    }
    // The old lookup keeps reading clave.
    Consulta v(c.usuario);
    EXPECT_EQ(filler.getDataUser(&v.user, v.root), c.antigua) << c.nombre;
  }
}

TEST_F(BrondelFillerTest, AFileThatDoesNotOpenIsSaidOnceAndAReopenOnlyWhenItWorked) {
  fs::create_directory(db());
  BrondelFiller filler;
  EXPECT_FALSE(filler.inicializaDb());
  for (int i = 0; i < 3; ++i) {
    Consulta q("ana");
    char guardada[kLenClaveGuardada];
    EXPECT_EQ(filler.buscaUsuario(&q.user, guardada, q.root), Busqueda::noDisponible);
    EXPECT_FALSE(filler.getDataUser(&q.user, q.root));
    char ip[kLenIpServer];
    int puerto = 0;
    EXPECT_FALSE(filler.getServer(ip, &puerto));
  }
  EXPECT_THAT(log.lineas("BrondelFiller"), ElementsAre("Error al arbrir db: brondel.db"));
  // Once a database takes the name, the next lookup opens it and says so.
  fs::remove(db());
  crea(kClientes);
  log.limpia();
  Consulta q("ana");
  EXPECT_TRUE(filler.getDataUser(&q.user, q.root));
  EXPECT_TRUE(filler.getDataUser(&q.user, q.root));
  EXPECT_THAT(log.lineas("BrondelFiller"), ElementsAre("Base de datos reabierta: brondel.db"));
}

// A file locked by another connection is waited for until the lookup's bound and no longer;
// a lookup ends as soon as the lock goes.
TEST_F(BrondelFillerTest, ALockedFileIsWaitedForOnlyUntilTheBound) {
  crea(kClientes);
  BrondelFiller filler;
  ASSERT_TRUE(filler.inicializaDb());
  filler.setPlazoConsulta(300);
  sqlite3* otra = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &otra), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(otra, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    Consulta q("ana");
    char guardada[kLenClaveGuardada] = "antes";
    EXPECT_EQ(filler.buscaUsuario(&q.user, guardada, q.root), Busqueda::noDisponible);
    EXPECT_STREQ(guardada, "antes");
    EXPECT_FALSE(filler.getDataUser(&q.user, q.root));
    EXPECT_THAT(log.lineas("BrondelFiller"),
                ElementsAre("Plazo agotado en consulta a db: brondel.db",
                            "Plazo agotado en consulta a db: brondel.db"));
  }
  // Released while a lookup with a long bound waits: it is answered.
  filler.setPlazoConsulta(60000);
  std::atomic<int> hecho{-1};
  std::thread t([&] {
    Consulta q("ana");
    hecho = filler.getDataUser(&q.user, q.root) ? 1 : 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(hecho.load(), -1) << "still waiting for the lock";
  sqlite3_exec(otra, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(otra);
  t.join();
  EXPECT_EQ(hecho.load(), 1);
}
