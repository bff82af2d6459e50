// The program quenrig-admin run as a process against real databases in a temporary
// directory: every command, every mistake with its message and exit code, what check finds,
// and a database it made served by the real Quenrig.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "C_clave.h"
#include "C_cuentas.h"
#include "mardek_port.h"
#include "proceso.h"
#include "sistema_prueba.h"
#include "testutil.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

struct Resultado {
  int codigo;
  std::string salida;
  std::string errores;
};

Resultado ejecuta(const char* exe, const std::string& dir, const std::vector<std::string>& args) {
  TempDir tmp;
  Resultado r;
  {
    ProcesoHijo p(exe, args, dir, tmp.file("out"), tmp.file("err"));
    r.codigo = p.espera(120000);
  }
  // Line ends as text: Windows' C runtime writes CR LF.
  for (auto par : {std::make_pair(&r.salida, "out"), std::make_pair(&r.errores, "err")}) {
    *par.first = leeFichero(tmp.file(par.second));
    par.first->erase(std::remove(par.first->begin(), par.first->end(), '\r'), par.first->end());
  }
  return r;
}

Resultado admin(const std::string& dir, const std::vector<std::string>& args) {
  return ejecuta(QUENRIG_ADMIN_EXE, dir, args);
}

std::vector<std::string> lineas(const std::string& s) {
  std::vector<std::string> r;
  std::size_t ini = 0;
  while (ini < s.size()) {
    std::size_t fin = s.find('\n', ini);
    std::string l = s.substr(ini, fin == std::string::npos ? std::string::npos : fin - ini);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    r.push_back(l);
    if (fin == std::string::npos) break;
    ini = fin + 1;
  }
  return r;
}

void sql(const std::string& db, const std::string& sentencias) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  int rc = sqlite3_exec(c, sentencias.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << "\n" << sentencias;
  sqlite3_free(error);
  sqlite3_close(c);
}

std::string consulta(const std::string& db, const std::string& q) {
  sqlite3* c = nullptr;
  std::string r;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        c, q.c_str(),
        [](void* p, int n, char** v, char**) {
          std::string* s = static_cast<std::string*>(p);
          for (int i = 0; i < n; ++i)
            *s += std::string(v[i] ? v[i] : "NULL") + (i + 1 < n ? "|" : "\n");
          return 0;
        },
        &r, nullptr);
  }
  sqlite3_close(c);
  return r;
}

const char kSep = kSeparadorRuta;

// A key file only its owner may read, as quenrig-admin takes one: made private from the
// start, as init makes brondel.db (an access list of its own on Windows, also under Wine).
void escribeClave(const std::string& path, const std::string& datos) {
  fs::remove(fs::u8path(path));
  EXPECT_EQ(C_cuentas::creaPrivado(path.c_str(), nullptr), 1) << path;
  escribeFichero(path, datos);
}

// The last line of check: what it found, where.
std::string resumen(const std::string& donde, const std::string& hallado,
                    const std::string& cuenta) {
  return std::string(hallado.rfind("no problems", 0) == 0 ? "ok: " : "") + "brondel.db " + donde +
         ": " + hallado + " found" +
         (cuenta.empty() ? "" : " (checked as the account " + cuenta + ")");
}

// What check's last line says it found among the lines before it.
std::string hallado(const std::vector<std::string>& lineas) {
  int p = 0;
  int w = 0;
  for (const std::string& l : lineas) {
    p += l.rfind("problem: ", 0) == 0;
    w += l.rfind("warning: ", 0) == 0;
  }
  std::string t = p == 0 ? "no problems" : std::to_string(p) + (p == 1 ? " problem" : " problems");
  if (w) t += ", " + std::to_string(w) + (w == 1 ? " warning" : " warnings");
  return t;
}

// The owner of path as check names it; "" where there are no owners of that kind (Windows).
std::string duenoDe(const std::string& path) {
  std::string dueno;
  std::uint32_t modo = 0;
  return C_cuentas::dueno(path.c_str(), &dueno, &modo) ? dueno : "";
}

}   // namespace

TEST(QuenrigAdminTest, CommandsAndTheirMistakes) {
  TempDir dir;
  const std::string d = dir.path();
  const std::string db = dir.file("brondel.db");
  const std::string raiz = dir.file("raiz");   // stored with a separator added
  fs::create_directories(fs::u8path(raiz));
  escribeClave(dir.file("k"), "Secreta1\n");
  escribeClave(dir.file("k2"), "Otra-clave\r\nsegunda linea\n");
  escribeClave(dir.file("larga"), std::string(32, 'k'));
  escribeClave(dir.file("justa"), std::string(31, 'k'));
  escribeClave(dir.file("vacia"), "\n");
  const std::string k = dir.file("k");
  const std::string nadie = std::string(32, 'n');
  const std::string sinDb =
      "quenrig-admin: no database brondel.db here (create it with: quenrig-admin init ADDRESS "
      "PORT)";
  struct Caso {
    const char* nombre;
    std::vector<std::string> args;
    int codigo;
    std::string error;    // the first line on standard error; "" none
    std::string salida;   // standard output, whole; "-" not looked at
  };
  const Caso casos[] = {
      // clang-format off
      {"list without database", {"list"}, 4, sinDb, ""},
      {"add without database", {"add", "--key-file", k, "ana", raiz}, 4, sinDb, ""},
      {"check without database", {"check"}, 4, sinDb, ""},
      {"passwd without database", {"passwd", "--key-file", k, "ana"}, 4, sinDb, ""},
      {"no command", {}, 2, "usage: quenrig-admin [-C DIR] COMMAND [ARGUMENTS]", ""},
      {"unknown command", {"frob"}, 2, "quenrig-admin: unknown command 'frob'", ""},
      {"init without port", {"init", "127.0.0.1"}, 2, "quenrig-admin: init takes ADDRESS PORT", ""},
      {"init port 0", {"init", "127.0.0.1", "0"}, 3, "quenrig-admin: port must be a number from 1 to 65535: '0'", ""},
      {"init port text", {"init", "127.0.0.1", "80x"}, 3, "quenrig-admin: port must be a number from 1 to 65535: '80x'", ""},
      {"init empty address", {"init", "", "7071"}, 3, "quenrig-admin: empty listen address", ""},
      {"init", {"init", "127.0.0.1", "7071"}, 0, "", "created brondel.db listening on 127.0.0.1:7071\n"},
      {"init again", {"init", "0.0.0.0", "7072"}, 3, "quenrig-admin: brondel.db exists already; nothing changed", ""},
      {"add", {"add", "--key-file", k, "ana", raiz}, 0, "", "added user ana with root " + raiz + kSep + "\n"},
      {"add existing user", {"add", "--key-file", k, "ana", raiz}, 3, "quenrig-admin: user ana exists already", ""},
      {"add relative root", {"add", "--key-file", k, "bob", "datos/bob"}, 3, "quenrig-admin: root is not an absolute path: 'datos/bob'", ""},
      {"add key too long", {"add", "--key-file", dir.file("larga"), "bob", raiz}, 3, "quenrig-admin: key too long: 32 bytes (at most 31)", ""},
      {"add empty key", {"add", "--key-file", dir.file("vacia"), "bob", raiz}, 3, "quenrig-admin: empty key", ""},
      {"add without key file or terminal", {"add", "bob", raiz}, 3, "quenrig-admin: no terminal to read the key from: give it with --key-file FILE", ""},
      {"add key file missing", {"add", "--key-file", dir.file("falta"), "bob", raiz}, 3, "quenrig-admin: cannot read the key file '" + dir.file("falta") + "': No such file or directory", ""},
      {"add name too long", {"add", "--key-file", k, nadie, raiz}, 3, "quenrig-admin: user name too long: 32 bytes (at most 31)", ""},
      {"add root too long", {"add", "--key-file", k, "bob", raiz + kSep + std::string(300, 'r')}, 3, "-", ""},
      {"add key of 31 bytes, root missing", {"add", "--key-file", dir.file("justa"), "bob", dir.file("falta")}, 0, "quenrig-admin: warning: the root " + dir.file("falta") + kSep + " is not a directory (yet)", "added user bob with root " + dir.file("falta") + kSep + "\n"},
      {"passwd unknown user", {"passwd", "--key-file", k, "nadie"}, 3, "quenrig-admin: no user nadie", ""},
      {"root unknown user", {"root", "nadie", raiz}, 3, "quenrig-admin: no user nadie", ""},
      {"root relative", {"root", "bob", "otra"}, 3, "quenrig-admin: root is not an absolute path: 'otra'", ""},
      {"del unknown user", {"del", "nadie"}, 3, "quenrig-admin: no user nadie", ""},
      {"root", {"root", "bob", raiz + kSep}, 0, "", "user bob has root " + raiz + kSep + "\n"},
      {"passwd", {"passwd", "--key-file", dir.file("k2"), "bob"}, 0, "", "new key for user bob\n"},
      {"list", {"list"}, 0, "", "ana\t1\t" + raiz + kSep + "\thashed\nbob\t2\t" + raiz + kSep + "\thashed\n"},
      {"check", {"check"}, 0, "", resumen("here", "no problems", duenoDe(d)) + "\n"},
      {"del", {"del", "ana"}, 0, "", "removed user ana\n"},
      {"list after del", {"-C", d, "list"}, 0, "", "bob\t2\t" + raiz + kSep + "\thashed\n"},
      {"-C to a missing directory", {"-C", dir.file("falta"), "list"}, 3, "-", ""},
      {"hash without key", {"hash"}, 3, "quenrig-admin: no terminal to read the key from: give it with --key-file FILE", ""},
      {"hash of a key too long", {"hash", "--key-file", dir.file("larga")}, 3, "quenrig-admin: key too long: 32 bytes (at most 31)", ""},
      // clang-format on
  };
  for (const Caso& c : casos) {
    Resultado r = admin(d, c.args);
    EXPECT_EQ(r.codigo, c.codigo) << c.nombre << "\n" << r.errores;
    if (c.error != "-") {
      std::vector<std::string> e = lineas(r.errores);
      EXPECT_EQ(e.empty() ? "" : e[0], c.error) << c.nombre;
    }
    if (c.salida != "-") {
      EXPECT_EQ(r.salida, c.salida) << c.nombre;
    }
    for (const std::string& s : {r.salida, r.errores}) {
      EXPECT_THAT(s, Not(HasSubstr("Secreta1"))) << c.nombre;
      EXPECT_THAT(s, Not(HasSubstr("Otra-clave"))) << c.nombre;
      EXPECT_THAT(s, Not(HasSubstr("pbkdf2"))) << c.nombre;
    }
  }
  // Keys are stored as hashes, clave holds something else; the file is private.
  EXPECT_EQ(consulta(db,
                     "SELECT name FROM clients_brondel WHERE clave_hash LIKE "
                     "'$pbkdf2-sha256$%' AND clave NOT IN ('Secreta1', 'Otra-clave')"),
            "bob\n");
  EXPECT_EQ(consulta(db, "SELECT ip, port FROM conf_brondel"), "127.0.0.1|7071\n");
  std::string dueno;
  std::uint32_t modo = 0;
  if (C_cuentas::dueno(db.c_str(), &dueno, &modo)) {
    EXPECT_EQ(modo, 0600u);
  }
  EXPECT_FALSE(existeFichero(dir.file("brondel.db.nuevo")));
}

TEST(QuenrigAdminTest, HashPrintsATextThatChecksTheKey) {
  // What a user kept in PostgreSQL gets as its key.
  TempDir dir;
  escribeClave(dir.file("k"), "Secreta1\n");
  Resultado r = admin(dir.path(), {"hash", "--key-file", dir.file("k")});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  ASSERT_EQ(r.salida.size() > 1 && r.salida.back() == '\n', true) << r.salida;
  const std::string h = r.salida.substr(0, r.salida.size() - 1);
  EXPECT_EQ(h.rfind("$pbkdf2-sha256$100000$", 0), 0u) << h;
  EXPECT_TRUE(C_clave::comprueba(h.c_str(), "Secreta1", 8)) << h;
  EXPECT_FALSE(C_clave::comprueba(h.c_str(), "Secreta2", 8)) << h;
  EXPECT_FALSE(existeFichero(dir.file("brondel.db")));
}

TEST(QuenrigAdminTest, InitCreatesThePrivateFileFromTheStartWhateverTheUmask) {
  // The tool is run under a umask that would leave the file readable by everyone.
  if (kNombresWindows) GTEST_SKIP() << "no mode bits on Windows";
  TempDir dir;
  Resultado r = ejecuta("/bin/sh", dir.path(),
                        {"-c", "umask 000 && exec \"$0\" init 127.0.0.1 7071", QUENRIG_ADMIN_EXE});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  std::string dueno;
  std::uint32_t modo = 0;
  ASSERT_TRUE(C_cuentas::dueno(dir.file("brondel.db").c_str(), &dueno, &modo));
  EXPECT_EQ(modo, 0600u);
}

TEST(QuenrigAdminTest, CheckSaysOneLinePerProblem) {
  const char kTablas[] =
      "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
      "path_raid TEXT);"
      "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, max_conexiones INTEGER);";
  struct Caso {
    const char* nombre;
    std::function<std::string(const TempDir&)> sqlDe;   // after the tables; ROOT/ exists
    bool publica;                                       // mode 644 (POSIX)
    std::vector<std::string> args;
    int codigo;
    std::function<std::vector<std::string>(const TempDir&)> lineas;
    bool soloPosix;
  };
  auto raiz = [](const TempDir& t) { return t.file("raiz") + kSep; };
  auto bien = [&](const TempDir& t) {
    return "INSERT INTO conf_brondel VALUES('127.0.0.1', 7071, NULL);"
           "INSERT INTO clients_brondel VALUES('ana', 1, 0, 'k', '" +
           raiz(t) + "');";
  };
  const Caso casos[] = {
      {"key as given: a warning only",
       bien,
       false,
       {"check"},
       0,
       [](const TempDir&) {
         return std::vector<std::string>{
             "warning: user ana has its key stored as given; store "
             "it as a hash: quenrig-admin passwd ana"};
       },
       false},
      {"readable by others",
       bien,
       true,
       {"check"},
       1,
       [](const TempDir&) {
         return std::vector<std::string>{
             "problem: brondel.db can be read or written by others (mode 0644); make it "
             "private: chmod 600 brondel.db",
             "warning: user ana has its key stored as given; store it as a hash: quenrig-admin "
             "passwd ana"};
       },
       true},
      {"no listen address, a bad limit, a missing root, no key",
       [&](const TempDir& t) {
         return "INSERT INTO clients_brondel VALUES('eva', 2, 0, '', '" + t.file("falta") + kSep +
                "');"
                "INSERT INTO clients_brondel VALUES('rel', 3, 0, 'x', 'rel/');";
       },
       false,
       {"check"},
       1,
       [](const TempDir& t) {
         return std::vector<std::string>{
             "problem: no listen address: table conf_brondel needs one row (ip, port)",
             "problem: user eva has no key and cannot log in",
             "problem: user eva: root does not exist or is not a directory: " + t.file("falta") +
                 kSep,
             "warning: user rel has its key stored as given; store it as a hash: quenrig-admin "
             "passwd rel",
             "problem: user rel: root is not an absolute path: 'rel/'"};
       },
       false},
      {"a limit below 1, a port out of range",
       [&](const TempDir& t) {
         return "INSERT INTO conf_brondel VALUES('127.0.0.1', 70000, 0);"
                "INSERT INTO clients_brondel VALUES('ana', 1, 0, 'k', '" +
                raiz(t) +
                "');"
                "ALTER TABLE clients_brondel ADD COLUMN clave_hash TEXT;"
                "UPDATE clients_brondel SET clave_hash = 'no-hash';";
       },
       false,
       {"check"},
       1,
       [](const TempDir&) {
         return std::vector<std::string>{
             "problem: the listen port is not from 1 to 65535: 70000",
             "problem: conf_brondel.max_conexiones is 0; it must be 1 or more (the server keeps "
             "its default)",
             "problem: user ana cannot be looked up (a key or root too long for the server)"};
       },
       false},
      {"extensions neither on nor off",
       [&](const TempDir& t) {
         return bien(t) +
                "ALTER TABLE conf_brondel ADD COLUMN extensiones INTEGER;"
                "UPDATE conf_brondel SET extensiones = 2;";
       },
       false,
       {"check"},
       1,
       [](const TempDir&) {
         return std::vector<std::string>{
             "problem: conf_brondel.extensiones is 2; it must be 0 (off) or 1 (on) (the server "
             "keeps its default)",
             "warning: user ana has its key stored as given; store it as a hash: quenrig-admin "
             "passwd ana"};
       },
       false},
      {"a hash dearer than a login checks",
       [&](const TempDir& t) {
         char h[C_clave::kLenHash];
         EXPECT_TRUE(
             C_clave::calcula("k", 1, C_clave::kMaxIteracionesPresentacion + 1, h, sizeof h));
         return bien(t) +
                "ALTER TABLE clients_brondel ADD COLUMN clave_hash TEXT;"
                "UPDATE clients_brondel SET clave_hash = '" +
                h + "';";
       },
       false,
       {"check"},
       1,
       [](const TempDir&) {
         return std::vector<std::string>{
             "problem: user ana has a key hash of more than 1000000 iterations, which the server "
             "refuses at login; set it again: quenrig-admin passwd ana"};
       },
       false},
      {"an account that does not exist",
       bien,
       false,
       {"check", "--as", "nadie-tal-cuenta"},
       1,
       [](const TempDir&) {
         return std::vector<std::string>{
             "problem: brondel.db belongs to OWNER, not to the service account nadie-tal-cuenta",
             "problem: no account nadie-tal-cuenta on this system",
             "warning: user ana has its key stored as given; store it as a hash: quenrig-admin "
             "passwd ana"};
       },
       true},
  };
  for (const Caso& c : casos) {
    if (c.soloPosix && kNombresWindows) continue;
    TempDir t;
    fs::create_directories(fs::u8path(t.file("raiz")));
    const std::string db = t.file("brondel.db");
    {
      Resultado r = admin(t.path(), {"init", "127.0.0.1", "7071"});
      ASSERT_EQ(r.codigo, 0) << r.errores;
    }
    // The tables as an older database has them: no clave_hash column.
    sql(db,
        "DROP TABLE clients_brondel; DROP TABLE conf_brondel;" + std::string(kTablas) + c.sqlDe(t));
    if (c.publica)
      fs::permissions(fs::u8path(db), fs::perms::group_read | fs::perms::others_read,
                      fs::perm_options::add);
    Resultado r = admin(t.path(), c.args);
    EXPECT_EQ(r.codigo, c.codigo) << c.nombre << "\n" << r.salida << r.errores;
    std::vector<std::string> esperadas = c.lineas(t);
    std::vector<std::string> l = lineas(r.salida);
    const std::string dueno = duenoDe(db);
    for (std::string& e : esperadas) {
      std::string::size_type p = e.find("OWNER");
      if (p != std::string::npos) e.replace(p, 5, dueno);
    }
    const std::string cuenta = c.args.size() == 3 ? c.args[2] : dueno;
    esperadas.push_back(resumen("here", hallado(esperadas), cuenta));
    EXPECT_EQ(l, esperadas) << c.nombre << "\n" << r.salida;
  }
}

TEST(QuenrigAdminTest, CheckSaysWhenTheServiceAccountCannotReadARoot) {
  if (kNombresWindows) GTEST_SKIP() << "Windows has access lists, not permission bits";
  TempDir t;
  const std::string cerrada = t.file("cerrada");
  fs::create_directories(fs::u8path(cerrada));
  fs::permissions(fs::u8path(cerrada), fs::perms::owner_all);
  escribeClave(t.file("k"), "Secreta1");
  ASSERT_EQ(admin(t.path(), {"init", "127.0.0.1", "7071"}).codigo, 0);
  ASSERT_EQ(admin(t.path(), {"add", "--key-file", t.file("k"), "ana", cerrada}).codigo, 0);
  std::string dueno;
  std::uint32_t modo = 0;
  ASSERT_TRUE(C_cuentas::dueno(t.file("brondel.db").c_str(), &dueno, &modo));
  // The database's owner reads what it owns.
  Resultado r = admin(t.path(), {"check"});
  EXPECT_EQ(r.codigo, 0) << r.salida;
  EXPECT_EQ(r.salida, resumen("here", "no problems", dueno) + "\n");
  // Another account does not get into a directory of mode 700.
  if (C_cuentas::puedeListar("/", "nobody") != 1) GTEST_SKIP() << "no account nobody here";
  fs::permissions(fs::u8path(t.path()), fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::add);
  r = admin(t.path(), {"check", "--as", "nobody"});
  EXPECT_EQ(r.codigo, 1) << r.salida;
  EXPECT_THAT(
      lineas(r.salida),
      ElementsAre("problem: brondel.db belongs to " + dueno + ", not to the service account nobody",
                  "problem: user ana: root cannot be read by the account nobody: " + cerrada + "/",
                  resumen("here", "2 problems", "nobody")));
}

TEST(QuenrigAdminTest, TheServerLogsInTheUsersItMade) {
  TempDir srv;
  TempDir cli;
  const int puerto = puertoLibre();
  ASSERT_GT(puerto, 0);
  const std::string raiz = srv.file("raiz");
  fs::create_directories(fs::u8path(raiz));
  escribeFichero(raiz + "/f.txt", "contenido");
  escribeClave(srv.file("k"), "Secreta1\n");
  escribeClave(srv.file("k2"), "Nueva-2\n");
  ASSERT_EQ(admin(srv.path(), {"init", "127.0.0.1", std::to_string(puerto)}).codigo, 0);
  ASSERT_EQ(admin(srv.path(), {"add", "--key-file", srv.file("k"), "ana", raiz}).codigo, 0);
  TempDir salida;
  ProcesoHijo servidor(QUENRIG_EXE, {}, srv.path(), salida.file("out"), salida.file("err"));
  auto activo = [&] {
    return leeFichero(salida.file("out")).find("Servidor activo") != std::string::npos;
  };
  for (int i = 0; i < 1500 && !activo() && servidor.vivo(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(activo()) << leeFichero(salida.file("out"));
  auto descarga = [&](const std::string& clave, const std::string& destino) {
    return ejecuta(QUENRIG_EXE, cli.path(),
                   {"127.0.0.1", std::to_string(puerto), "ana", clave, "f.txt", cli.file(destino)})
        .codigo;
  };
  EXPECT_EQ(descarga("Secreta1", "a"), 0);
  EXPECT_EQ(leeFichero(cli.file("a")), "contenido");
  EXPECT_EQ(descarga("Secreta2", "b"), 3);
  // A new key is taken at the next login, without a restart; the old one no longer is.
  ASSERT_EQ(admin(srv.path(), {"passwd", "--key-file", srv.file("k2"), "ana"}).codigo, 0);
  EXPECT_EQ(descarga("Secreta1", "c"), 3);
  EXPECT_EQ(descarga("Nueva-2", "d"), 0);
  ASSERT_EQ(admin(srv.path(), {"del", "ana"}).codigo, 0);
  EXPECT_EQ(descarga("Nueva-2", "e"), 3);
  servidor.termina();
  const std::string log = leeFichero(salida.file("out"));
  EXPECT_THAT(log, Not(HasSubstr("legible por otros")));
  EXPECT_THAT(log, Not(HasSubstr("Secreta")));
}

TEST(QuenrigAdminTest, NamesThatWouldPrintAsSomethingElseAreRefused) {
  TempDir t;
  const std::string raiz = t.file("raiz");
  fs::create_directories(fs::u8path(raiz));
  escribeClave(t.file("k"), "Secreta1\n");
  ASSERT_EQ(admin(t.path(), {"init", "127.0.0.1", "7071"}).codigo, 0);
  struct Caso {
    std::string nombre;
    std::string error;
  };
  const Caso casos[] = {
      {"ana\nroot", "quenrig-admin: user name holds a control byte: 'ana\\x0aroot'"},
      {"ana\rroot", "quenrig-admin: user name holds a control byte: 'ana\\x0droot'"},
      {"a\tb", "quenrig-admin: user name holds a control byte: 'a\\x09b'"},
      {std::string("esc\x1b[2J"), "quenrig-admin: user name holds a control byte: 'esc\\x1b[2J'"},
      {"del\x7f", "quenrig-admin: user name holds a control byte: 'del\\x7f'"},
      {"ana maria", "quenrig-admin: user name holds a space: 'ana maria'"},
  };
  for (const Caso& c : casos) {
    Resultado r = admin(t.path(), {"add", "--key-file", t.file("k"), c.nombre, raiz});
    EXPECT_EQ(r.codigo, 3) << c.error;
    EXPECT_EQ(r.errores, c.error + "\n");
    EXPECT_EQ(r.salida, "");
  }
  EXPECT_EQ(consulta(t.file("brondel.db"), "SELECT count(*) FROM clients_brondel"), "0\n");
  // One made with SQL is shown as it is, on its one line, and check names it.
  sql(t.file("brondel.db"),
      "INSERT INTO clients_brondel(name, id, permisos, clave, path_raid) VALUES('ana' || "
      "char(10) || 'root', 1, 0, 'k', '" +
          raiz + kSep + "')");
  Resultado r = admin(t.path(), {"list"});
  EXPECT_EQ(r.salida, "ana\\x0aroot\t1\t" + raiz + kSep + "\tkey-as-given\n");
  r = admin(t.path(), {"check"});
  EXPECT_EQ(r.codigo, 1);
  std::vector<std::string> l = lineas(r.salida);
  ASSERT_GE(l.size(), 2u) << r.salida;
  EXPECT_EQ(l[0],
            "problem: user name holds a control byte: 'ana\\x0aroot'; remove it (quenrig-admin "
            "del) and add it under another name");
  EXPECT_EQ(l.size(), 3u) << r.salida;   // that, the key stored as given, what was found
}

TEST(QuenrigAdminTest, KeyFilesAreReadFromTheStartingDirectoryAndMustBePrivate) {
  TempDir donde;   // where the program is started
  TempDir base;    // -C
  const std::string raiz = base.file("raiz");
  fs::create_directories(fs::u8path(raiz));
  ASSERT_EQ(admin(base.path(), {"init", "127.0.0.1", "7071"}).codigo, 0);
  escribeClave(donde.file("k"), "Secreta1\n");
  Resultado r = admin(donde.path(), {"-C", base.path(), "add", "--key-file", "k", "ana", raiz});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  // A file of that name in the -C directory is not the one named.
  escribeClave(base.file("k2"), "Otra-clave\n");
  r = admin(donde.path(), {"-C", base.path(), "passwd", "--key-file", "k2", "ana"});
  EXPECT_EQ(r.codigo, 3);
  EXPECT_THAT(r.errores, HasSubstr("cannot read the key file 'k2'"));
  escribeFichero(donde.file("abierta"), "Secreta2\n");
  if (!hazPrivado(donde.file("abierta"), false)) GTEST_SKIP() << "access cannot be set here";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-C", base.path(), "add", "--key-file", "abierta", "bob", raiz},
        std::vector<std::string>{"-C", base.path(), "passwd", "--key-file", "abierta", "ana"},
        std::vector<std::string>{"hash", "--key-file", "abierta"}}) {
    r = admin(donde.path(), args);
    EXPECT_EQ(r.codigo, 3) << args[2];
    EXPECT_EQ(r.errores,
              "quenrig-admin: key file 'abierta' can be read by other users; make it private "
              "(chmod 600 'abierta')\n")
        << args[2];
    EXPECT_EQ(r.salida, "") << args[2];
  }
  EXPECT_EQ(consulta(base.file("brondel.db"), "SELECT name FROM clients_brondel"), "ana\n");
}

TEST(QuenrigAdminTest, CheckSaysInEnglishWhatItFoundAndWhere) {
  // The server's lookup logs in Spanish; none of that reaches the operator here.
  TempDir donde;
  TempDir t;
  const std::string db = t.file("brondel.db");
  struct Caso {
    const char* nombre;
    std::function<void()> prepara;
    std::vector<std::string> args;
    int codigo;
    std::vector<std::string> salida;
    std::string error;
  };
  const std::string en = "in " + t.path();
  const Caso casos[] = {
      {"no database",
       [] {},
       {"check"},
       4,
       {},
       "quenrig-admin: no database brondel.db in " + t.path() +
           " (create it with: quenrig-admin init ADDRESS PORT)\n"},
      {"no database, list",
       [] {},
       {"list"},
       4,
       {},
       "quenrig-admin: no database brondel.db in " + t.path() +
           " (create it with: quenrig-admin init ADDRESS PORT)\n"},
      {"a database without problems",
       [&] {
         ASSERT_EQ(admin(t.path(), {"init", "127.0.0.1", "7071"}).codigo, 0);
       },
       {"check"},
       0,
       {resumen(en, "no problems", duenoDe(t.path()))},
       ""},
      {"not a database",
       [&] { escribeClave(db, "no soy una base de datos, solo texto de relleno para SQLite\n"); },
       {"check"},
       1,
       {"problem: brondel.db cannot be opened as a database: file is not a database",
        resumen(en, "1 problem", duenoDe(t.path()))},
       ""},
      {"not a database, add",
       [] {},
       {"add", "--key-file", donde.file("k"), "ana", t.path()},
       4,
       {},
       "quenrig-admin: brondel.db cannot be read as the server reads it: file is not a "
       "database\n"},
  };
  escribeClave(donde.file("k"), "Secreta1\n");
  for (const Caso& c : casos) {
    c.prepara();
    std::vector<std::string> args = {"-C", t.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Resultado r = admin(donde.path(), args);
    EXPECT_EQ(r.codigo, c.codigo) << c.nombre;
    EXPECT_EQ(lineas(r.salida), c.salida) << c.nombre;
    EXPECT_EQ(r.errores, c.error) << c.nombre;
  }
}

TEST(QuenrigAdminTest, TheListenAddressMustBeOneTheServerCanTake) {
  TempDir t;
  struct Caso {
    std::string ip;
    bool valida;
  };
  const Caso casos[] = {
      {"999.1.1.1", false},
      {"1.2.3", false},
      {"256.0.0.1", false},
      {"[::1]", false},
      {"a b", false},
      {"-host", false},
      {"host-", false},
      {"a..b", false},
      {"::1::2", false},
      {"127.0.0.1:7071", false},
      {"fe80::1%", false},
      {"127.0.0.1%lo", false},
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"::1", true},
      {"localhost", true},
      {"files.example.org", true},
      {"files.example.org.", true},
      {"fe80::1%lo", true},
  };
  for (const Caso& c : casos) {
    fs::remove(fs::u8path(t.file("brondel.db")));
    Resultado r = admin(t.path(), {"init", c.ip, "7071"});
    if (c.valida) {
      EXPECT_EQ(r.codigo, 0) << c.ip << "\n" << r.errores;
      EXPECT_EQ(r.salida, "created brondel.db listening on " + c.ip + ":7071\n") << c.ip;
    } else {
      EXPECT_EQ(r.codigo, 3) << c.ip;
      EXPECT_EQ(r.errores,
                "quenrig-admin: the listen address is not an IPv4 or IPv6 address or a host "
                "name: '" +
                    c.ip + "'\n")
          << c.ip;
      EXPECT_FALSE(existeFichero(t.file("brondel.db"))) << c.ip;
    }
  }
  // What check says of one set with SQL, and of one no address of this machine.
  const struct {
    std::string ip;
    std::string linea;
  } enDb[] = {
      {"999.1.1.1",
       "problem: the listen address is not an IPv4 or IPv6 address or a host name: '999.1.1.1'"},
      {"192.0.2.1",
       "problem: the server cannot listen on 192.0.2.1: no address of this machine, or a name "
       "that does not resolve"},
      {"127.0.0.1", ""},
  };
  for (const auto& c : enDb) {
    sql(t.file("brondel.db"), "UPDATE conf_brondel SET ip = '" + c.ip + "'");
    Resultado r = admin(t.path(), {"check"});
    std::vector<std::string> l = lineas(r.salida);
    ASSERT_FALSE(l.empty()) << c.ip;
    EXPECT_EQ(r.codigo, c.linea.empty() ? 0 : 1) << c.ip << "\n" << r.salida;
    EXPECT_EQ(l.size() == 1 ? "" : l[0], c.linea) << c.ip;
  }
}

// A unit for the service in a test directory: the package's own settings, with what the
// case changes.
class CheckServicioTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (kNombresWindows) GTEST_SKIP() << "no systemd units on Windows";
    ASSERT_EQ(admin(t.path(), {"init", "127.0.0.1", "7071"}).codigo, 0);
    fs::create_directories(fs::u8path(t.file("raiz")));
    escribeClave(t.file("k"), "Secreta1\n");
    ASSERT_EQ(admin(t.path(), {"add", "--key-file", t.file("k"), "ana", t.file("raiz")}).codigo, 0);
    dueno = duenoDe(t.file("brondel.db"));
  }
  // The unit file's name; directorio "" is the test directory.
  std::string unidad(const std::string& ajustes, const std::string& directorio = "") {
    escribeFichero(u.file("quenrig.service"),
                   "[Unit]\nDescription=prueba\nUser=no-es-de-aqui\n\n[Service]\nType=simple\n"
                   "WorkingDirectory=" +
                       (directorio.empty() ? t.path() : directorio) + "\n" + ajustes +
                       "\n[Install]\nWantedBy=multi-user.target\n");
    return u.file("quenrig.service");
  }
  TempDir t;
  TempDir u;
  std::string dueno;
};

TEST_F(CheckServicioTest, ChecksAsTheAccountTheServiceRunsAs) {
  if (C_cuentas::puedeListar("/", "nobody") != 1) GTEST_SKIP() << "no account nobody here";
  const std::string ajena =
      "problem: brondel.db belongs to " + dueno + ", not to the service account nobody";
  struct Caso {
    const char* nombre;
    std::string ajustes;
    std::string directorio;
    std::vector<std::string> mas;   // after --unit FILE
    int codigo;
    std::vector<std::string> salida;
  };
  const Caso casos[] = {
      {"User= of the unit",
       "User=nobody\nGroup=nogroup",
       "",
       {},
       1,
       {ajena, resumen("here", "1 problem", "nobody, the service's")}},
      {"a later empty User= leaves root",
       "User=nobody\nUser=",
       "",
       {},
       dueno == "root" ? 0 : 1,
       dueno == "root"
           ? std::vector<std::string>{resumen("here", "no problems", "root, the service's")}
           : std::vector<std::string>{"problem: brondel.db belongs to " + dueno +
                                          ", not to the service account root",
                                      resumen("here", "1 problem", "root, the service's")}},
      {"--as still names the account",
       "User=nobody",
       "",
       {"--as", dueno},
       0,
       {resumen("here", "no problems", dueno)}},
      {"a database that is not the service's",
       "User=nobody",
       u.path(),
       {},
       0,
       {resumen("here", "no problems", dueno)}},
      {"an account that is not there",
       "User=nadie-tal-cuenta",
       "",
       {},
       1,
       {"problem: the service's account nadie-tal-cuenta (User= in " + u.file("quenrig.service") +
            ") does not exist on this system",
        resumen("here", "1 problem", dueno)}},
      {"an account systemd makes as the service starts",
       "User=nadie-tal-cuenta\nDynamicUser=yes",
       "",
       {},
       0,
       {resumen("here", "no problems", dueno)}},
  };
  for (const Caso& c : casos) {
    std::vector<std::string> args = {"check", "--unit", unidad(c.ajustes, c.directorio)};
    args.insert(args.end(), c.mas.begin(), c.mas.end());
    Resultado r = admin(t.path(), args);
    EXPECT_EQ(r.codigo, c.codigo) << c.nombre << "\n" << r.salida << r.errores;
    EXPECT_EQ(lineas(r.salida), c.salida) << c.nombre;
    EXPECT_EQ(r.errores, "") << c.nombre;
  }
  Resultado r = admin(t.path(), {"check", "--unit", u.file("falta.service")});
  EXPECT_EQ(r.codigo, 3);
  EXPECT_EQ(r.errores,
            "quenrig-admin: cannot read the unit file '" + u.file("falta.service") + "'\n");
}

TEST_F(CheckServicioTest, WarnsOfRootsTheServiceDoesNotSee) {
  // Roots below /tmp, /home and a path the unit hides; none of them needs to exist for that.
  sql(t.file("brondel.db"),
      "INSERT INTO clients_brondel(name, id, permisos, clave, path_raid) VALUES"
      "('casa', 2, 0, 'k', '/home/quenrig-prueba-no-existe/'),"
      "('tmp', 3, 0, 'k', '/tmp/quenrig-prueba-no-existe/'),"
      "('vartmp', 4, 0, 'k', '/var/tmp/quenrig-prueba-no-existe/'),"
      "('srv', 5, 0, 'k', '/srv/quenrig-prueba-no-existe/sub/')");
  const std::string tmp = "PrivateTmp=yes gives it a /tmp of its own";
  const std::string casa = "ProtectHome=yes hides /home, /root and /run/user from it";
  auto lineasDe = [&](const std::string& de) -> std::vector<std::string> {
    // Each user's lines, in name order; its key is stored as given.
    auto usuario = [&](const std::string& n, const std::string& r, const std::string& porque) {
      std::vector<std::string> l = {"warning: user " + n +
                                    " has its key stored as given; store it as a hash: "
                                    "quenrig-admin passwd " +
                                    n};
      if (!porque.empty())
        l.push_back("warning: user " + n + ": the service does not see the root " + r + ": " +
                    porque);
      l.push_back("problem: user " + n + ": root does not exist or is not a directory: " + r);
      return l;
    };
    std::vector<std::string> r;
    const bool privada = de.find("PrivateTmp=yes") != std::string::npos;
    const bool sinCasa = de.find("ProtectHome=yes") != std::string::npos;
    const bool sinSrv = de.find("InaccessiblePaths") != std::string::npos;
    for (const auto& x : usuario("casa", "/home/quenrig-prueba-no-existe/", sinCasa ? casa : ""))
      r.push_back(x);
    for (const auto& x : usuario("srv", "/srv/quenrig-prueba-no-existe/sub/",
                                 sinSrv ? "InaccessiblePaths= hides /srv/quenrig-prueba-no-existe "
                                          "from it"
                                        : ""))
      r.push_back(x);
    for (const auto& x : usuario("tmp", "/tmp/quenrig-prueba-no-existe/", privada ? tmp : ""))
      r.push_back(x);
    for (const auto& x : usuario("vartmp", "/var/tmp/quenrig-prueba-no-existe/",
                                 privada ? "PrivateTmp=yes gives it a /var/tmp of its own" : ""))
      r.push_back(x);
    return r;
  };
  const std::string cuenta = dueno;
  for (const std::string ajustes :
       {"PrivateTmp=yes\nProtectHome=yes", "PrivateTmp=no\nProtectHome=read-only",
        "ProtectSystem=strict\nInaccessiblePaths=-/srv/quenrig-prueba-no-existe/ /nada"}) {
    Resultado r = admin(
        t.path(), {"check", "--unit", unidad("User=" + dueno + "\n" + ajustes), "--as", cuenta});
    std::vector<std::string> esperadas;
    // The test directory itself is the service's working directory here.
    const bool enTmp = t.path().rfind("/tmp/", 0) == 0 || t.path().rfind("/var/tmp/", 0) == 0;
    if (enTmp && ajustes.find("PrivateTmp=yes") != std::string::npos)
      esperadas.push_back("warning: the service does not see its working directory " + t.path() +
                          ": PrivateTmp=yes gives it a " +
                          (t.path().rfind("/tmp/", 0) == 0 ? "/tmp" : "/var/tmp") + " of its own");
    // ana's root is the test directory's raiz/.
    if (enTmp && ajustes.find("PrivateTmp=yes") != std::string::npos)
      esperadas.push_back("warning: user ana: the service does not see the root " + t.file("raiz") +
                          "/: PrivateTmp=yes gives it a " +
                          (t.path().rfind("/tmp/", 0) == 0 ? "/tmp" : "/var/tmp") + " of its own");
    for (const std::string& l : lineasDe(ajustes)) esperadas.push_back(l);
    esperadas.push_back(resumen("here", hallado(esperadas), cuenta));
    EXPECT_EQ(lineas(r.salida), esperadas) << ajustes;
    EXPECT_EQ(r.codigo, 1) << ajustes;
  }
}
