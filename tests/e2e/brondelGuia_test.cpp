// The program brondel guiding its user, run as a process against the real server program on
// 127.0.0.1: why a connection failed, each step with -v, the configuration file (aliases,
// defaults, precedence, refused permissions), --no-clobber, and the waits' options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proceso.h"
#include "servidor_guion.h"
#include "sistema_prueba.h"
#include "sql_prueba.h"
#include "testutil.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const int kEsperaMaxMs = 60000;   // bound of every wait for a process; never a measure

struct Salida {
  int codigo;
  std::string salida;
  std::string errores;
};

class BrondelGuiaTest : public ::testing::Test {
protected:
  void SetUp() override {
    ponEntorno("BRONDEL_USER", nullptr);
    ponEntorno("BRONDEL_KEY", nullptr);
    ponEntorno("XDG_CONFIG_HOME", dir.file("conf").c_str());
    fs::create_directories(raiz() + "docs/sub");
    fs::create_directories(dir.file("srv"));
    fs::create_directories(dir.file("conf/brondel"));
    fs::create_directories(trabajo());
    escribeFichero(raiz() + "leeme.txt", "hola\n");
    escribeFichero(raiz() + "docs/guia.txt", "guia\n");
    puerto = puertoLibre();
    ASSERT_GT(puerto, 0);
    sql(dir.file("srv/brondel.db"),
        "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
        "path_raid TEXT); CREATE TABLE conf_brondel(ip TEXT, port INTEGER);"
        "INSERT INTO clients_brondel VALUES('ana', 1, 0, 'clave1', " +
            texto(raiz()) + "); INSERT INTO conf_brondel VALUES('127.0.0.1', " +
            std::to_string(puerto) + ");");
    servidor.reset(new ProcesoHijo(QUENRIG_EXE, {}, dir.file("srv"), dir.file("srv.out"),
                                   dir.file("srv.err")));
    ASSERT_TRUE(servidor->lanzado());
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEsperaMaxMs);
    while (leeFichero(dir.file("srv.out")).find("Servidor activo") == std::string::npos) {
      ASSERT_TRUE(servidor->vivo()) << leeFichero(dir.file("srv.out"));
      ASSERT_LT(std::chrono::steady_clock::now(), fin) << "server did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override {
    servidor.reset();
    ponEntorno("XDG_CONFIG_HOME", nullptr);
  }

  std::string raiz() const { return dir.path() + "/files/"; }
  std::string trabajo() const { return dir.file("cwd"); }
  std::string host() const { return "127.0.0.1:" + std::to_string(puerto); }
  std::string enTrabajo(const std::string& n) const { return trabajo() + "/" + n; }
  std::string config() const { return dir.file("conf/brondel/config"); }
  // Writes the configuration file, private unless said otherwise; false when access cannot
  // be set as asked here.
  bool configura(const std::string& t, bool privado = true) {
    escribeFichero(config(), t);
    return hazPrivado(config(), privado);
  }

  Salida brondel(const std::vector<std::string>& args) {
    Salida r;
    {
      ProcesoHijo p(BRONDEL_EXE, args, trabajo(), dir.file("b.out"), dir.file("b.err"));
      r.codigo = p.espera(kEsperaMaxMs);
    }
    r.salida = leeFichero(dir.file("b.out"));
    r.errores = leeFichero(dir.file("b.err"));
    return r;
  }
  Salida conClave(const std::vector<std::string>& args) {
    ponEntorno("BRONDEL_KEY", "clave1");
    Salida r = brondel(args);
    ponEntorno("BRONDEL_KEY", nullptr);
    return r;
  }

  TempDir dir;
  int puerto = 0;
  std::unique_ptr<ProcesoHijo> servidor;
};

TEST_F(BrondelGuiaTest, AFailedConnectionSaysWhy) {
  const std::string libre = std::to_string(puertoLibre());
  struct Caso {
    const char* nombre;
    std::string servidor;
    std::string mensaje;
  } casos[] = {
      {"nothing listens", "127.0.0.1:" + libre,
       "cannot connect to 127.0.0.1:" + libre + ": connection refused"},
      {"no such host", "nohay.invalid:" + libre, "host name not resolved"},
  };
  for (const Caso& c : casos) {
    Salida r = conClave({"get", "-u", "ana", c.servidor, "leeme.txt"});
    EXPECT_EQ(r.codigo, 2) << c.nombre << ": " << r.errores;
    EXPECT_THAT(r.errores, HasSubstr(c.mensaje)) << c.nombre;
  }
}

TEST_F(BrondelGuiaTest, VerboseTellsEachStepOnStandardError) {
  Salida r = conClave({"get", "-v", "-u", "ana", host(), "leeme.txt", "nada.txt"});
  EXPECT_EQ(r.codigo, 4) << r.errores;
  for (const char* paso : {"] connecting to 127.0.0.1:", "the server answered the probe",
                           "] login as 'ana'", "] login accepted", "] request 'leeme.txt'",
                           "'leeme.txt': accepted; 5 bytes, digest verified",
                           "] request 'nada.txt'", "'nada.txt': refused"})
    EXPECT_THAT(r.errores, HasSubstr(paso)) << paso;
  EXPECT_EQ(r.salida, "");
  // Without -v, none of it; with -vv, the library's own lines as well.
  r = conClave({"get", "-u", "ana", host(), "leeme.txt"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_THAT(r.errores, Not(HasSubstr("login accepted")));
  r = conClave({"ls", "-vv", "-u", "ana", host()});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_THAT(r.errores, HasSubstr("] listed: 1 files, 1 directories"));
}

// With several connections each one's steps carry its number; with one, none does.
TEST_F(BrondelGuiaTest, VerboseStepsOfEachConnectionCarryItsNumber) {
  struct Caso {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> presentes;
    std::vector<std::string> ausentes;
  } casos[] = {
      {"two connections",
       {"-j", "2", "-o", "dos"},
       {"] [1] login accepted", "] [2] login accepted", "] [2] connecting to"},
       {"s] login accepted", "[3]"}},
      {"one connection",
       {"-j", "1", "-o", "uno"},
       {"s] login accepted", "'leeme.txt': accepted; 5 bytes, digest verified",
        "'docs/guia.txt': accepted; 5 bytes, digest verified"},
       {"[1]", "[2]"}},
  };
  for (const Caso& c : casos) {
    std::vector<std::string> args = {"get",  "-v",        "-u",           "ana",
                                     host(), "leeme.txt", "docs/guia.txt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Salida r = conClave(args);
    EXPECT_EQ(r.codigo, 0) << c.name << ": " << r.errores;
    for (const std::string& p : c.presentes) EXPECT_THAT(r.errores, HasSubstr(p)) << c.name;
    for (const std::string& p : c.ausentes) EXPECT_THAT(r.errores, Not(HasSubstr(p))) << c.name;
  }
}

TEST_F(BrondelGuiaTest, AnAliasOfTheConfigurationFileNeedsNothingElse) {
  escribeFichero(dir.file("demo.key"), "clave1\n");
  if (!hazPrivado(dir.file("demo.key"), true)) GTEST_SKIP() << "access cannot be set here";
  ASSERT_TRUE(configura("Host demo\n  HostName 127.0.0.1\n  Port " + std::to_string(puerto) +
                        "\n  User ana\n  KeyFile " + dir.file("demo.key") + "\n"));
  Salida r = brondel({"get", "demo", "docs/guia.txt"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(leeFichero(enTrabajo("guia.txt")), "guia\n");

  // The command line beats the file: another user, another port.
  struct Caso {
    const char* nombre;
    std::vector<std::string> args;
    int codigo;
    std::string mensaje;
  } casos[] = {
      {"-u beats User",
       {"get", "-u", "eva", "demo", "leeme.txt"},
       3,
       "login refused for user 'eva'"},
      {"a port beats Port",
       {"get", "demo:" + std::to_string(puertoLibre()), "leeme.txt"},
       2,
       "connection refused"},
      {"a missing key file given",
       {"get", "--key-file", dir.file("nada"), "demo", "leeme.txt"},
       1,
       "cannot read key file"},
  };
  for (const Caso& c : casos) {
    r = brondel(c.args);
    EXPECT_EQ(r.codigo, c.codigo) << c.nombre << ": " << r.errores;
    EXPECT_THAT(r.errores, HasSubstr(c.mensaje)) << c.nombre;
  }
}

TEST_F(BrondelGuiaTest, DefaultsForEveryHostAndRefusedFiles) {
  // Host * gives the user to any host; BRONDEL_KEY the key.
  if (!configura("Host *\n  User ana\n  Timeout 20\n  ConnectTimeout 5\n"))
    GTEST_SKIP() << "access cannot be set as asked here";
  Salida r = conClave({"get", host(), "leeme.txt"});
  EXPECT_EQ(r.codigo, 0) << r.errores;

  escribeFichero(dir.file("abierta.key"), "clave1\n");
  // The file holds no key: others may read it (as ssh takes its own), never write it.
  if (configura("Host *\n  User ana\n", false)) {
    r = conClave({"get", host(), "leeme.txt", "-o", "legible.txt"});
    EXPECT_EQ(r.codigo, 0) << "a file others may read: " << r.errores;
  }
  struct Caso {
    const char* nombre;
    std::string texto;
    bool escribible;   // others may write the file; else only its owner
    std::string mensaje;
  } casos[] = {
      {"others may write the file", "Host *\n User ana\n", true, "can be written by other users"},
      {"a line not understood", "Host *\n Usuario ana\n", false,
       "line 2: unknown keyword 'Usuario'"},
      {"a key file others can read",
       "Host *\n User ana\n KeyFile " + dir.file("abierta.key") + "\n", false,
       "can be read by other users"},
  };
  for (const Caso& c : casos) {
    escribeFichero(config(), c.texto);
    if (!(c.escribible ? hazEscribible(config()) : hazPrivado(config(), true)) ||
        !hazPrivado(dir.file("abierta.key"), false)) {
      std::printf("skipped here (access cannot be set as asked): %s\n", c.nombre);
      continue;
    }
    r = brondel({"get", host(), "leeme.txt"});
    EXPECT_EQ(r.codigo, 1) << c.nombre << ": " << r.errores;
    EXPECT_THAT(r.errores, HasSubstr(c.mensaje)) << c.nombre;
  }
}

TEST_F(BrondelGuiaTest, NoClobberKeepsWhatIsThereAndSaysSo) {
  escribeFichero(enTrabajo("leeme.txt"), "mio");
  Salida r = conClave(
      {"get", "--no-clobber", "--json", "-u", "ana", host(), "leeme.txt", "docs/guia.txt"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(leeFichero(enTrabajo("leeme.txt")), "mio");
  EXPECT_EQ(leeFichero(enTrabajo("guia.txt")), "guia\n");
  EXPECT_THAT(r.salida, HasSubstr("\"path\":\"leeme.txt\""));
  EXPECT_THAT(r.salida, HasSubstr("\"result\":\"skipped\""));
  EXPECT_THAT(r.salida, HasSubstr("\"result\":\"ok\""));
  // Without it the file is replaced.
  r = conClave({"get", "-u", "ana", host(), "leeme.txt"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(leeFichero(enTrabajo("leeme.txt")), "hola\n");

  int codigo = -1;
  std::string salida;
  escribeFichero(enTrabajo("leeme.txt"), "mio");
  ponEntorno("BRONDEL_KEY", "clave1");
  bool hay = ejecutaEnTerminal(BRONDEL_EXE, {"get", "-n", "-u", "ana", host(), "leeme.txt"},
                               trabajo(), "", "", kEsperaMaxMs, &codigo, &salida);
  ponEntorno("BRONDEL_KEY", nullptr);
  if (!hay) GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_EQ(codigo, 0) << salida;
  EXPECT_THAT(salida, HasSubstr("1 skipped"));
  EXPECT_EQ(leeFichero(enTrabajo("leeme.txt")), "mio");
}

TEST_F(BrondelGuiaTest, TheWaitsCanBeSetAndAreChecked) {
  struct Caso {
    const char* nombre;
    std::vector<std::string> args;
    int codigo;
  } casos[] = {
      {"both given",
       {"get", "--connect-timeout", "3", "--timeout", "5", "-u", "ana", host(), "leeme.txt"},
       0},
      {"zero", {"get", "--timeout", "0", "-u", "ana", host(), "leeme.txt"}, 1},
      {"not a number", {"get", "--connect-timeout", "x", "-u", "ana", host(), "leeme.txt"}, 1},
  };
  for (const Caso& c : casos) {
    Salida r = conClave(c.args);
    EXPECT_EQ(r.codigo, c.codigo) << c.nombre << ": " << r.errores;
  }
}

TEST_F(BrondelGuiaTest, MessagesSayWhatToDoNext) {
  struct Caso {
    const char* nombre;
    std::vector<std::string> args;   // the key is in the environment
    int codigo;
    std::string mensaje;
  };
  const std::string p = std::to_string(puerto);
  escribeFichero(dir.file("k"), "clave1\n");
  const bool privada = hazPrivado(dir.file("k"), true);
  const std::vector<Caso> casos = {
      // clang-format off
      {"a subcommand mistyped", {"-u", "ana", "gte", host(), "leeme.txt"}, 1, "unknown subcommand 'gte'; did you mean 'get'?"},
      {"a word that is no subcommand", {"hola"}, 1, "unknown subcommand 'hola' (brondel get|ls"},
      {"an option mistyped", {"get", "--recursiv", "-u", "ana", host(), "docs"}, 1, "did you mean '--recursive'?"},
      {"a global option mistyped", {"ls", "--jsn", host()}, 1, "did you mean '--json'?"},
      {"HOST:PATH", {"get", "-u", "ana", "127.0.0.1:leeme.txt"}, 1, "use: brondel get 127.0.0.1 leeme.txt"},
      {"HOST:PATH and more", {"get", "-u", "ana", "127.0.0.1:docs/guia.txt", "leeme.txt"}, 1,
       "use: brondel get 127.0.0.1 docs/guia.txt leeme.txt"},
      {"no REMOTE", {"get", "-u", "ana", host()}, 1, "REMOTE is required"},
      {"a directory without -r", {"get", "-u", "ana", host(), "docs"}, 4,
       "the server refused 'docs': it is a directory; use -r to download it (brondel get -r -u ana 127.0.0.1:" + p + " docs)"},
      {"the -r hint keeps the key file", {"get", "--key-file", dir.file("k"), "ana@" + host(), "docs"}, 4,
       "(brondel get -r --key-file " + dir.file("k") + " ana@127.0.0.1:" + p + " docs)"},
      {"HOST:PORT:PATH", {"get", "-u", "ana", host() + ":docs/guia.txt"}, 1,
       "use: brondel get " + host() + " docs/guia.txt"},
      {"a brondel:// address", {"get", "brondel://ana@" + host() + "/docs/guia.txt"}, 1,
       "use: brondel get ana@" + host() + " docs/guia.txt"},
      {"a name that begins with -", {"get", "-u", "ana", host(), "-raro"}, 1,
       "goes after --: brondel get HOST -- -raro"},
      {"a directory below", {"get", "-u", "ana", host(), "docs/sub"}, 4, "it is a directory; use -r"},
      {"a missing file is no directory", {"get", "-u", "ana", host(), "nada.txt"}, 4,
       "the server refused 'nada.txt': no such file"},
      {"USER@HOST gives the user", {"get", "ana@" + host(), "leeme.txt"}, 0, ""},
      {"-u beats USER@", {"get", "-u", "eva", "ana@" + host(), "leeme.txt"}, 3, "login refused for user 'eva'"},
      {"a leading / is the root", {"get", "-u", "ana", host(), "/leeme.txt"}, 0, ""},
      {"-o DIR/ is made", {"get", "-u", "ana", host(), "/docs/guia.txt", "-o", "nuevo/"}, 0, ""},
      // clang-format on
  };
  for (const Caso& c : casos) {
    if (c.args.size() > 1 && c.args[1] == "--key-file" && !privada) continue;   // not here
    Salida r = conClave(c.args);
    EXPECT_EQ(r.codigo, c.codigo) << c.nombre << ": " << r.errores;
    EXPECT_THAT(r.errores, HasSubstr(c.mensaje)) << c.nombre;
  }
  EXPECT_EQ(leeFichero(enTrabajo("leeme.txt")), "hola\n");
  EXPECT_EQ(leeFichero(enTrabajo("nuevo/guia.txt")), "guia\n");

  // A destination whose directory is missing is told before the key is asked for.
  Salida r = brondel({"get", "-u", "ana", host(), "leeme.txt", "-o", "falta/x/y.txt"});
  EXPECT_EQ(r.codigo, 5) << r.errores;
  EXPECT_THAT(r.errores, HasSubstr("cannot write 'falta/x/y.txt': no such directory 'falta/x'"));
  EXPECT_THAT(r.errores, Not(HasSubstr("key")));
}

// A server that takes the connection and never answers: the message names the wait and the
// option that sets it. A Host alias mistyped: the closest alias.
TEST_F(BrondelGuiaTest, ASilentServerOrAMistypedAliasIsToldWhatToDo) {
  ServidorGuion mudo([](Csock_cl* s) {
    while (s->conectado() && !leeFlag(s->flag())) s->recibePackageMs(20);
  });
  ASSERT_TRUE(mudo.arranca());
  Salida r =
      conClave({"ls", "-u", "ana", "--timeout", "1", "127.0.0.1:" + std::to_string(mudo.puerto())});
  EXPECT_EQ(r.codigo, 2) << r.errores;
  EXPECT_THAT(r.errores, HasSubstr("gave no answer within 1 s (--timeout)"));

  if (!configura("Host demo-casa\n  HostName 127.0.0.1\n  Port " + std::to_string(puerto) + "\n"))
    GTEST_SKIP() << "access cannot be set as asked here";
  r = conClave({"ls", "-u", "ana", "demo-csa"});
  EXPECT_EQ(r.codigo, 2) << r.errores;
  EXPECT_THAT(r.errores, HasSubstr("did you mean 'demo-casa', a Host of the configuration file?"));
  r = conClave({"ls", "-u", "ana", "demo-casa"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
}

TEST_F(BrondelGuiaTest, OnATerminalProgressNeverRunsIntoStandardOutput) {
  escribeFichero(raiz() + "grande.bin", bytesAzar(3000000));
  ponEntorno("BRONDEL_KEY", "clave1");
  int codigo = -1;
  std::string salida;
  bool hay = ejecutaEnTerminal(BRONDEL_EXE, {"get", "-u", "ana", "-o", "-", host(), "leeme.txt"},
                               trabajo(), "", "", kEsperaMaxMs, &codigo, &salida);
  std::string json;
  int codigoJson = -1;
  if (hay)
    hay = ejecutaEnTerminal(BRONDEL_EXE,
                            {"get", "-j", "1", "--json", "-u", "ana", host(), "grande.bin",
                             "leeme.txt", "docs/guia.txt", "-o", "j"},
                            trabajo(), "", "", kEsperaMaxMs, &codigoJson, &json);
  ponEntorno("BRONDEL_KEY", nullptr);
  if (!hay) GTEST_SKIP() << "no pseudo-terminals here";
  // The file alone: no progress line around it.
  EXPECT_EQ(codigo, 0) << salida;
  EXPECT_THAT(salida, HasSubstr("hola"));
  EXPECT_THAT(salida, Not(HasSubstr("%"))) << salida;
  // Every JSON line starts a line of its own: nothing of a progress line before it.
  EXPECT_EQ(codigoJson, 0) << json;
  int lineas = 0;
  for (std::size_t k = json.find("{\"path\""); k != std::string::npos;
       k = json.find("{\"path\"", k + 1)) {
    ++lineas;
    std::size_t antes = json.find_last_of("\r\n", k);
    std::string previo = json.substr(antes == std::string::npos ? 0 : antes + 1,
                                     k - (antes == std::string::npos ? 0 : antes + 1));
    EXPECT_EQ(previo.find_first_not_of(' '), std::string::npos) << "before a JSON line: " << previo;
  }
  EXPECT_EQ(lineas, 3) << json;
  // The overall figure is never a count of files shown as a percentage of bytes.
  EXPECT_THAT(json, Not(HasSubstr("all  67%")));
}

}   // namespace
