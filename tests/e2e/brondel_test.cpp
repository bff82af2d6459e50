// The program brondel run as a process against the real server program (Quenrig on a
// brondel.db and a file tree made here, on 127.0.0.1): downloads of files, trees and to
// standard output, listings, the sources of the credentials, failures with their exit codes
// and messages, --json, and progress on a pseudo-terminal but never on a pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BrondelManager.h"
#include "Cdir_manager.h"
#include "Csock_svThread.h"
#include "brondel_prueba.h"
#include "proceso.h"
#include "servidor_guion.h"
#include "sistema_prueba.h"
#include "sql_prueba.h"
#include "testutil.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

namespace {

const int kEsperaMaxMs = 60000;           // bound of every wait for a process; never a measure
const int kConexionesDefectoPrueba = 4;   // brondel's connections when -j does not say

struct Resultado {
  int codigo;
  std::string salida;    // standard output
  std::string errores;   // standard error
};

// Text as the program prints it, without the CR that Windows puts before each LF.
std::string sinCr(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

// One flat JSON object: string and integer values, by name. Empty when the line is not one.
std::map<std::string, std::string> objetoJson(const std::string& l) {
  std::map<std::string, std::string> r;
  std::size_t i = 0;
  auto blanco = [&] {
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
  };
  auto cadena = [&](std::string* out) {
    if (i >= l.size() || l[i] != '"') return false;
    for (++i; i < l.size() && l[i] != '"'; ++i) {
      if (l[i] != '\\') {
        *out += l[i];
        continue;
      }
      if (++i >= l.size()) return false;
      char c = l[i];
      if (c == 'u') {
        if (i + 4 >= l.size()) return false;
        *out += static_cast<char>(std::stoi(l.substr(i + 1, 4), nullptr, 16));
        i += 4;
      } else {
        *out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
      }
    }
    return i++ < l.size();
  };
  blanco();
  if (i >= l.size() || l[i++] != '{') return {};
  for (;;) {
    blanco();
    std::string k, v;
    if (!cadena(&k)) return {};
    blanco();
    if (i >= l.size() || l[i++] != ':') return {};
    blanco();
    if (i < l.size() && l[i] == '"') {
      if (!cadena(&v)) return {};
    } else {
      while (i < l.size() && (std::isdigit(static_cast<unsigned char>(l[i])) || l[i] == '-'))
        v += l[i++];
      if (v.empty()) return {};
    }
    r[k] = v;
    blanco();
    if (i < l.size() && l[i] == ',') {
      ++i;
      continue;
    }
    if (i < l.size() && l[i] == '}' && i + 1 == l.size()) return r;
    return {};
  }
}

std::vector<std::string> lineasDe(const std::string& s) {
  std::vector<std::string> r;
  std::size_t ini = 0;
  std::string t = sinCr(s);
  while (ini < t.size()) {
    std::size_t fin = t.find('\n', ini);
    if (fin == std::string::npos) fin = t.size();
    r.push_back(t.substr(ini, fin - ini));
    ini = fin + 1;
  }
  return r;
}

// Every file and directory below top, relative, with the files' bytes ("/" for a directory).
std::map<std::string, std::string> arbol(const std::string& top) {
  std::map<std::string, std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    std::string rel = fs::relative(e.path(), top).generic_string();
    r[rel] = e.is_directory() ? "/" : leeFichero(e.path().string());
  }
  return r;
}

// Bytes that a text-mode write would change: LF, CR LF, Ctrl-Z, NUL, over several blocks.
std::string binario() {
  std::string b = "linea\notra\r\nz\x1a\0fin"s;
  return b + bytesAzar(200000) + b;
}

// A stand-in for a balancer in front of the server: every connection to its port is relayed
// byte for byte to 127.0.0.1:destino over a connection of its own, until corta says that this
// one is to be dropped (conexion counts from 1; subidas: the client's writes taken so far,
// the one at hand included; bajada: the server's bytes relayed so far). Both are then closed
// at once, as when the server behind died; or, with retiene, the client's end is held open
// and silent until the client leaves, as a hung server.
class Relevo {
public:
  typedef std::function<bool(int conexion, int subidas, long long bajada)> Corte;
  Relevo(int destino, Corte corta)
      : destino_(destino), corta_(std::move(corta)), sv_([this](Csock_cl* s) { releva(s); }) {}
  bool arranca() { return sv_.arranca(); }
  int puerto() const { return sv_.puerto(); }
  int conexiones() const { return conexiones_.load(); }
  std::atomic<bool> retiene{false};

private:
  void releva(Csock_cl* cliente) {
    int n = ++conexiones_;
    Csock_cl servidor;
    if (servidor.conectar("127.0.0.1", destino_) != 0) return;
    std::vector<char> buf(65536);
    int subidas = 0;
    long long bajada = 0;
    for (;;) {
      if (leeFlag(cliente->flag())) break;
      int r = cliente->recibeCrudo(buf.data(), static_cast<int>(buf.size()), 1);
      if (r < 0) break;
      if (r > 0) {
        if (corta_(n, ++subidas, bajada)) break;
        if (servidor.enviaCrudo(buf.data(), r) != 1) break;
      }
      r = servidor.recibeCrudo(buf.data(), static_cast<int>(buf.size()), 1);
      if (r < 0) break;
      if (r > 0) {
        bajada += r;
        if (corta_(n, subidas, bajada)) break;
        if (cliente->enviaCrudo(buf.data(), r) != 1) break;
      }
    }
    servidor.cierra();
    while (retiene && !leeFlag(cliente->flag()) && cliente->recibeCrudo(buf.data(), 1, 20) >= 0) {
    }
    cliente->cierra();
  }

  int destino_;
  Corte corta_;
  std::atomic<int> conexiones_{0};
  ServidorGuion sv_;   // last: stopped before what its scripts use goes away
};

// The lines of --json output, each as its object.
std::vector<std::map<std::string, std::string>> objetosJson(const std::string& salida) {
  std::vector<std::map<std::string, std::string>> o;
  for (const std::string& l : lineasDe(salida)) o.push_back(objetoJson(l));
  return o;
}

// Partial files left anywhere below top, relative to it, with '/' between names.
std::vector<std::string> parciales(const std::string& top) {
  std::vector<std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(top))
    if (e.path().filename().string().find(".parcial") != std::string::npos)
      r.push_back(fs::relative(e.path(), top).generic_string());
  return r;
}

// Whether n is the name of a partial file of the destination nombre ("<nombre>.<8 hex
// digits>.parcial"), or with nota of its note (".origen" after that).
bool esParcialDe(const std::string& n, const std::string& nombre, bool nota) {
  const std::string fin = nota ? ".parcial.origen" : ".parcial";
  const std::size_t hex = nombre.size() + 1;
  return n.size() == hex + 8 + fin.size() && n.compare(0, nombre.size(), nombre) == 0 &&
         n[nombre.size()] == '.' && n.compare(hex + 8, std::string::npos, fin) == 0 &&
         n.find_first_not_of("0123456789abcdef", hex) == hex + 8;
}

// The partial file of the destination nombre in dir ("<nombre>.<8 hex digits>.parcial"), as
// a path; "" when there is none.
std::string parcialDe(const std::string& dir, const std::string& nombre) {
  for (const auto& e : fs::directory_iterator(dir))
    if (esParcialDe(e.path().filename().string(), nombre, false)) return e.path().string();
  return "";
}

class BrondelProgramaTest : public ::testing::Test {
protected:
  void SetUp() override {
    ponEntorno("BRONDEL_USER", nullptr);
    ponEntorno("BRONDEL_KEY", nullptr);
    fs::create_directories(raiz() + "sub/deep");
    fs::create_directories(raiz() + "sub/vacio");
    fs::create_directories(raiz() + "vacio2");
    fs::create_directories(dir.file("srv"));
    fs::create_directories(trabajo());
    escribeFichero(raiz() + "a.txt", "hola\n");
    escribeFichero(raiz() + "bin.dat", binario());
    escribeFichero(raiz() + "sub/b.txt", "bb");
    escribeFichero(raiz() + "sub/deep/c.txt", "");
    puerto = puertoLibre();
    ASSERT_GT(puerto, 0);
    sql(dir.file("srv/brondel.db"),
        "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
        "path_raid TEXT); CREATE TABLE conf_brondel(ip TEXT, port INTEGER);"
        "INSERT INTO clients_brondel VALUES('ana', 1, 0, 'clave1', " +
            texto(raiz()) + "); INSERT INTO conf_brondel VALUES('127.0.0.1', " +
            std::to_string(puerto) + ");");
    arrancaServidor();
  }
  void TearDown() override { servidor.reset(); }

  // The server program on brondel.db's port, waited for until it serves. Started again
  // while its port is still held, it is started once more: under Wine a killed server's
  // listening socket outlives it for a moment.
  void arrancaServidor() {
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEsperaMaxMs);
    for (;;) {
      servidor.reset();
      fs::remove(dir.file("srv.out"));   // so that the line waited for is this one's
      servidor.reset(new ProcesoHijo(QUENRIG_EXE, {}, dir.file("srv"), dir.file("srv.out"),
                                     dir.file("srv.err")));
      ASSERT_TRUE(servidor->lanzado());
      while (leeFichero(dir.file("srv.out")).find("Servidor activo") == std::string::npos &&
             servidor->vivo()) {
        ASSERT_LT(std::chrono::steady_clock::now(), fin) << "server did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const std::string salida = leeFichero(dir.file("srv.out"));
      if (salida.find("Servidor activo") != std::string::npos) return;
      ASSERT_NE(salida.find("Error al escuchar en"), std::string::npos) << salida;
      ASSERT_LT(std::chrono::steady_clock::now(), fin) << salida;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string raiz() const { return dir.path() + "/files/"; }
  std::string trabajo() const { return dir.file("cwd"); }
  std::string host() const { return "127.0.0.1:" + std::to_string(puerto); }
  std::string enTrabajo(const std::string& n) const { return trabajo() + "/" + n; }

  // brondel with args, in the working directory, standard input empty.
  Resultado brondel(const std::vector<std::string>& args) {
    Resultado r;
    {
      ProcesoHijo p(BRONDEL_EXE, args, trabajo(), dir.file("b.out"), dir.file("b.err"));
      r.codigo = p.espera(kEsperaMaxMs);
    }
    r.salida = leeFichero(dir.file("b.out"));
    r.errores = leeFichero(dir.file("b.err"));
    return r;
  }
  // The same with the user's key in the environment.
  Resultado conClave(std::vector<std::string> args) {
    ponEntorno("BRONDEL_KEY", "clave1");
    Resultado r = brondel(args);
    ponEntorno("BRONDEL_KEY", nullptr);
    return r;
  }

  TempDir dir;
  int puerto = 0;
  std::unique_ptr<ProcesoHijo> servidor;
};

TEST_F(BrondelProgramaTest, GetsFilesByNameIntoAPathOrADirectoryAndToStandardOutput) {
  Resultado r = conClave({"get", "-u", "ana", host(), "a.txt"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(leeFichero(enTrabajo("a.txt")), "hola\n");
  // Not a terminal: no progress, no summary, nothing on standard output.
  EXPECT_EQ(r.errores, "");
  EXPECT_EQ(r.salida, "");

  // Options after the operands; -o names the file of one source.
  r = conClave({"get", host(), "bin.dat", "-o", "copia.dat", "-u", "ana"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(leeFichero(enTrabajo("copia.dat")), binario());

  // Several sources: -o is a directory, made when missing; "--" ends the options.
  r = conClave({"get", "-u", "ana", "-o", "varios", host(), "--", "a.txt", "sub/b.txt", "bin.dat"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(arbol(enTrabajo("varios")),
            (std::map<std::string, std::string>{
                {"a.txt", "hola\n"}, {"b.txt", "bb"}, {"bin.dat", binario()}}));

  // Standard output: the bytes exactly, nothing else on it or on standard error.
  r = conClave({"get", "-u", "ana", "-o", "-", host(), "bin.dat"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_TRUE(r.salida == binario()) << r.salida.size() << " bytes";
  EXPECT_EQ(r.errores, "");
}

TEST_F(BrondelProgramaTest, RecursiveGetKeepsTheTreeWithItsEmptyDirectories) {
  Resultado r = conClave({"get", "-r", "-u", "ana", host(), "sub", "-o", "copia"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(arbol(enTrabajo("copia")), arbol(raiz() + "sub"));

  // The whole root, and a tree named by its own name when there is no -o.
  r = conClave({"get", "-r", "-u", "ana", host(), "/", "-o", "todo"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(arbol(enTrabajo("todo")), arbol(raiz()));
  r = conClave({"get", "-r", "-u", "ana", host(), "sub/"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(arbol(enTrabajo("sub")), arbol(raiz() + "sub"));
  EXPECT_EQ(r.errores, "");
}

TEST_F(BrondelProgramaTest, LsPrintsOneSortedNameALineWithDirectoriesMarked) {
  Resultado r = conClave({"ls", "-u", "ana", host()});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(sinCr(r.salida), "a.txt\nbin.dat\nsub/\nvacio2/\n");
  r = conClave({"ls", "-u", "ana", host(), "sub"});
  EXPECT_EQ(sinCr(r.salida), "b.txt\ndeep/\nvacio/\n");
  r = conClave({"ls", "--json", "-u", "ana", host(), "sub/deep"});
  std::vector<std::string> l = lineasDe(r.salida);
  ASSERT_EQ(l.size(), 1u) << r.salida;
  std::map<std::string, std::string> o = objetoJson(l[0]);
  EXPECT_EQ(o["name"], "c.txt");
  EXPECT_EQ(o["type"], "file");
  EXPECT_EQ(o.count("size"), 1u) << l[0];   // a server that gives the attributes
  EXPECT_EQ(r.errores, "");
}

// Each general option is taken by every subcommand it applies to, before the subcommand or
// after it, before or after the operands.
TEST_F(BrondelProgramaTest, GeneralOptionsAreTakenWhereverTheyStand) {
  const std::vector<std::vector<std::string>> casos = {
      {"ls", "--no-extensions", host()},
      {"--no-extensions", "ls", host(), "sub"},
      {"ls", host(), "--no-extensions", "-q", "--retries", "0", "--timeout", "5"},
      {"get", "--no-extensions", host(), "a.txt", "-o", "g1.txt"},
      {"--no-extensions", "get", host(), "a.txt", "-o", "g2.txt"},
      {"get", host(), "a.txt", "--no-extensions", "-o", "g3.txt", "--connect-timeout", "5"},
  };
  for (const std::vector<std::string>& c : casos) {
    std::vector<std::string> args = c;
    args.insert(args.end(), {"-u", "ana"});
    Resultado r = conClave(args);
    std::string nombre;
    for (const std::string& a : c) nombre += a + " ";
    EXPECT_EQ(r.codigo, 0) << nombre << "\n" << r.errores;
    EXPECT_EQ(r.errores, "") << nombre;
  }
  EXPECT_EQ(leeFichero(enTrabajo("g3.txt")), "hola\n");
}

// The server's limit of connections from one address: a client refused by it is told so,
// never that the server does not answer as one, and tries again after a pause within
// --retries; it is let in once a place is free.
TEST_F(BrondelProgramaTest, ARefusalForTooManyConnectionsIsToldAndTriedAgain) {
  servidor.reset();
  sql(dir.file("srv/brondel.db"),
      "ALTER TABLE conf_brondel ADD COLUMN max_por_direccion INTEGER;"
      "UPDATE conf_brondel SET max_por_direccion = 1;");
  arrancaServidor();
  const std::string que = host() + ": the server has too many connections from this address";
  const std::string linea = "Conexion rechazada de 127.0.0.1: limite de 1 por direccion";
  auto rechazos = [&] {
    const std::string log = leeFichero(dir.file("srv.out"));
    int n = 0;
    for (std::size_t i = log.find(linea); i != std::string::npos; i = log.find(linea, i + 1)) ++n;
    return n;
  };
  // The one place, taken (once the server has seen an earlier holder leave).
  auto ocupa = [&](Csock_cl* s) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEsperaMaxMs);
    do {
      s->cierra();
      ASSERT_EQ(s->conectar("127.0.0.1", puerto), 0);
      ASSERT_TRUE(enviaPaquete(s, paqueteInt(ID_OK)));
      if (esperaPaquete(s, 5000)) return;
    } while (std::chrono::steady_clock::now() < fin);
    FAIL() << "the place was never free";
  };
  {
    Csock_cl primera;
    ocupa(&primera);
    Resultado r = conClave({"ls", "--retries", "1", "-u", "ana", host()});
    EXPECT_EQ(r.codigo, 2) << r.errores;
    EXPECT_THAT(r.errores, HasSubstr(que + "; trying again (try 2 of 2)"));
    EXPECT_THAT(r.errores, HasSubstr(que + "; try again later"));
    EXPECT_THAT(r.errores, Not(HasSubstr("does not answer")));
  }
  Csock_cl primera;
  ocupa(&primera);
  const int antes = rechazos();
  std::thread libera([&] {
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEsperaMaxMs);
    while (rechazos() == antes && std::chrono::steady_clock::now() < fin)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    primera.cierra();
  });
  Resultado r = conClave({"get", "-j", "1", "--retries", "4", "-u", "ana", host(), "a.txt"});
  libera.join();
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_THAT(r.errores, HasSubstr(que + "; trying again (try 2 of 5)"));
  EXPECT_EQ(leeFichero(enTrabajo("a.txt")), "hola\n");
}

TEST_F(BrondelProgramaTest, CredentialsComeFromOptionEnvironmentOrAPrivateKeyFile) {
  struct Caso {
    const char* nombre;
    const char* usuarioEntorno;
    const char* claveEntorno;
    const char* fichero;   // key file contents; null: none written
    bool privado;          // mode 600 rather than 644
    std::vector<std::string> args;
    int codigo;
    const char* mensaje;
  };
  const std::string k = dir.file("clave");
  const std::vector<Caso> casos = {
      // clang-format off
      {"-u and BRONDEL_KEY", nullptr, "clave1", nullptr, true, {"-u", "ana"}, 0, ""},
      {"BRONDEL_USER", "ana", "clave1", nullptr, true, {}, 0, ""},
      {"-u beats BRONDEL_USER", "otro", "clave1", nullptr, true, {"-u", "ana"}, 0, ""},
      {"key file, first line", nullptr, nullptr, "clave1\r\nsegunda\n", true,
       {"-u", "ana", "--key-file", k}, 0, ""},
      {"key file beats BRONDEL_KEY", nullptr, "mala", "clave1", true,
       {"-u", "ana", "--key-file", k}, 0, ""},
      {"key file readable by others", nullptr, nullptr, "clave1\n", false,
       {"-u", "ana", "--key-file", k}, 1, "can be read by other users"},
      {"key file missing", nullptr, nullptr, nullptr, true,
       {"-u", "ana", "--key-file", dir.file("nada")}, 1, "cannot read key file"},
      {"empty key file", nullptr, nullptr, "\n", true, {"-u", "ana", "--key-file", k}, 1,
       "holds no key"},
      {"no key and no terminal", nullptr, nullptr, nullptr, true, {"-u", "ana"}, 1, "no key"},
      {"no user", nullptr, "clave1", nullptr, true, {}, 1, "no user"},
      {"wrong key", nullptr, "clave2", nullptr, true, {"-u", "ana"}, 3, "login refused"},
      // clang-format on
  };
  for (const Caso& c : casos) {
    ponEntorno("BRONDEL_USER", c.usuarioEntorno);
    ponEntorno("BRONDEL_KEY", c.claveEntorno);
    fs::remove(k);
    if (c.fichero) {
      escribeFichero(k, c.fichero);
      if (!hazPrivado(k, c.privado)) {
        std::printf("skipped here (access cannot be set as asked): %s\n", c.nombre);
        continue;
      }
    }
    fs::remove(enTrabajo("a.txt"));
    std::vector<std::string> args = {"get", host(), "a.txt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Resultado r = brondel(args);
    EXPECT_EQ(r.codigo, c.codigo) << c.nombre << ": " << r.errores;
    EXPECT_THAT(r.errores, HasSubstr(c.mensaje)) << c.nombre;
    EXPECT_EQ(existeFichero(enTrabajo("a.txt")), c.codigo == 0) << c.nombre;
    EXPECT_THAT(r.errores + r.salida, Not(HasSubstr("clave1"))) << c.nombre;
  }
}

TEST_F(BrondelProgramaTest, EachFailureHasItsExitCodeAndSaysWhy) {
  struct Caso {
    const char* nombre;
    std::vector<std::string> args;   // after "-u ana"; the key is in the environment
    int codigo;
    std::string mensaje;
  };
  const std::string puertoSinNadie = std::to_string(puertoLibre());
  const std::string libre = "127.0.0.1:" + puertoSinNadie;
  const std::vector<Caso> casos = {
      // clang-format off
      {"no operands", {"get"}, 1, "required"},
      {"unknown option", {"get", "--nada", host(), "a.txt"}, 1, "--nada"},
      {"port out of range", {"get", "127.0.0.1:70000", "a.txt"}, 1, "bad server"},
      {"stdout with two files", {"get", "-o", "-", host(), "a.txt", "bin.dat"}, 1, "one REMOTE"},
      {"unclosed bracket", {"get", "[::1:7071", "a.txt"}, 1, "bad server"},
      {"nothing listens", {"get", libre, "a.txt"}, 2, "cannot connect to " + libre},
      {"IPv6 literal in brackets", {"get", "[::1]:" + puertoSinNadie, "a.txt"}, 2,
       "cannot connect to [::1]:" + puertoSinNadie},
      {"missing file", {"get", host(), "nada.txt"}, 4, "the server refused 'nada.txt'"},
      {"path out of the root", {"get", host(), "../srv/brondel.db"}, 4, "the server refused"},
      {"a directory without -r", {"get", host(), "sub"}, 4, "the server refused 'sub'"},
      {"missing local directory", {"get", host(), "a.txt", "-o", "no/x"}, 5, "cannot write 'no/x'"},
      {"listing refused", {"ls", host(), "nada"}, 4, "the server refused to list 'nada'"},
      // clang-format on
  };
  for (const Caso& c : casos) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"-u", "ana"});
    Resultado r = conClave(args);
    EXPECT_EQ(r.codigo, c.codigo) << c.nombre << ": " << r.errores;
    EXPECT_THAT(r.errores, HasSubstr(c.mensaje)) << c.nombre;
    EXPECT_EQ(r.salida, "") << c.nombre;
  }
  // The codes are listed in --help.
  Resultado r = brondel({"--help"});
  EXPECT_EQ(r.codigo, 0);
  EXPECT_THAT(r.salida, HasSubstr("Exit codes"));
  EXPECT_THAT(r.salida, HasSubstr("5  local write"));
  r = brondel({"--version"});
  EXPECT_EQ(r.codigo, 0);
  EXPECT_THAT(r.salida, HasSubstr("brondel "));
}

TEST_F(BrondelProgramaTest, SeveralFilesGoOnAfterAFailureAndJsonTellsEach) {
  Resultado r =
      conClave({"get", "--json", "-u", "ana", host(), "a.txt", "nada.txt", "bin.dat", "-o", "j"});
  EXPECT_EQ(r.codigo, 4);
  EXPECT_THAT(r.errores, HasSubstr("nada.txt"));
  std::vector<std::string> l = lineasDe(r.salida);
  ASSERT_EQ(l.size(), 3u) << r.salida;
  // One line per file, in the order of the files, though several connections share them out.
  std::map<std::string, std::map<std::string, std::string>> o;
  std::vector<std::string> orden;
  for (const std::string& x : l) {
    std::map<std::string, std::string> objeto = objetoJson(x);
    o[objeto["path"]] = objeto;
    orden.push_back(objeto["path"]);
  }
  EXPECT_THAT(orden, ElementsAre("a.txt", "nada.txt", "bin.dat"));
  ASSERT_EQ(o.size(), 3u) << r.salida;
  EXPECT_EQ(o["a.txt"]["destination"], "j/a.txt");
  EXPECT_EQ(o["a.txt"]["bytes"], "5");
  EXPECT_EQ(o["a.txt"]["result"], "ok");
  EXPECT_EQ(o["nada.txt"]["bytes"], "0");
  EXPECT_EQ(o["nada.txt"]["result"], "error");
  EXPECT_THAT(o["nada.txt"]["error"], HasSubstr("refused"));
  EXPECT_EQ(o["bin.dat"]["bytes"], std::to_string(binario().size()));
  EXPECT_EQ(o["bin.dat"]["result"], "ok");
  for (auto& x : o) EXPECT_GE(std::stol(x.second["milliseconds"]), 0) << x.first;
  EXPECT_EQ(leeFichero(enTrabajo("j/bin.dat")), binario());
  EXPECT_EQ(arbol(enTrabajo("j")).size(), 2u);   // the failed file left nothing behind
}

TEST_F(BrondelProgramaTest, ProgressIsRedrawnOnATerminalAndEndsWithASummary) {
  ponEntorno("BRONDEL_KEY", "clave1");
  int codigo = -1;
  std::string salida;
  if (!ejecutaEnTerminal(BRONDEL_EXE, {"get", "-u", "ana", host(), "bin.dat", "a.txt", "-o", "t"},
                         trabajo(), "", "", kEsperaMaxMs, &codigo, &salida))
    GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_EQ(codigo, 0) << salida;
  EXPECT_GE(std::count(salida.begin(), salida.end(), '\r'), 3) << salida;
  EXPECT_THAT(salida, HasSubstr("[1/2] bin.dat"));
  EXPECT_THAT(salida, HasSubstr("100%"));
  EXPECT_THAT(salida, HasSubstr("2 files, "));
  EXPECT_EQ(leeFichero(enTrabajo("t/bin.dat")), binario());

  // -q: nothing but errors, on a terminal too.
  ASSERT_TRUE(ejecutaEnTerminal(BRONDEL_EXE, {"get", "-q", "-u", "ana", host(), "a.txt"}, trabajo(),
                                "", "", kEsperaMaxMs, &codigo, &salida));
  EXPECT_EQ(codigo, 0);
  EXPECT_EQ(salida, "");
}

// While a large file of a tree is on its way over one connection and the small ones are
// done on the other, the progress line shows the large one with the overall figure, never a
// small file that ended at 100%.
TEST_F(BrondelProgramaTest, ProgressShowsTheFilesInFlight) {
  fs::create_directories(raiz() + "mezcla");
  escribeFichero(raiz() + "mezcla/a-grande.bin", bytesAzar(4u << 20, 78));
  for (const char* n : {"z1", "z2", "z3"}) escribeFichero(raiz() + "mezcla/" + n, n);
  // The large file's bytes are held back a while at each piece, so it lasts a few redraws.
  Relevo relevo(puerto, [](int, int, long long b) {
    if (b > 200000) std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return false;
  });
  ASSERT_TRUE(relevo.arranca());
  ponEntorno("BRONDEL_KEY", "clave1");
  int codigo = -1;
  std::string salida;
  bool hay = ejecutaEnTerminal(BRONDEL_EXE,
                               {"get", "-r", "-j", "2", "--no-extensions", "-u", "ana",
                                "127.0.0.1:" + std::to_string(relevo.puerto()), "mezcla"},
                               trabajo(), "", "", kEsperaMaxMs, &codigo, &salida);
  ponEntorno("BRONDEL_KEY", nullptr);
  if (!hay) GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_EQ(codigo, 0) << salida;
  int conGrande = 0;
  std::size_t ini = 0;
  while (ini < salida.size()) {
    std::size_t fin = salida.find_first_of("\r\n", ini);
    if (fin == std::string::npos) fin = salida.size();
    const std::string l = salida.substr(ini, fin - ini);
    ini = fin + 1;
    if (l.find("a-grande.bin") != std::string::npos) ++conGrande;
    if (l.find("z3") != std::string::npos) {
      EXPECT_THAT(l, HasSubstr("a-grande.bin")) << "a small file shown alone: " << l;
    }
  }
  EXPECT_GE(conGrande, 2) << salida;
  EXPECT_THAT(salida, HasSubstr("all "));
  EXPECT_THAT(salida, HasSubstr(" left"));
}

// The files of a batch show their bytes as they come, as a single file does: over a relay
// that holds back every piece of the server's answer a while, the second file of a batch of
// two is drawn part way, "N% X of Y".
TEST_F(BrondelProgramaTest, FilesOfABatchShowTheirBytesOnTheTerminal) {
  escribeFichero(raiz() + "grande.bin", bytesAzar(2 * 1024 * 1024, 6));
  Relevo lento(puerto, [](int, int, long long bajada) {
    if (bajada > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return false;
  });
  ASSERT_TRUE(lento.arranca());
  ponEntorno("BRONDEL_KEY", "clave1");
  int codigo = -1;
  std::string salida;
  if (!ejecutaEnTerminal(
          BRONDEL_EXE,
          {"get", "-j", "1", "-u", "ana", "127.0.0.1:" + std::to_string(lento.puerto()), "a.txt",
           "grande.bin", "-o", "t"},
          trabajo(), "", "", kEsperaMaxMs, &codigo, &salida))
    GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_EQ(codigo, 0) << salida;
  EXPECT_EQ(leeFichero(enTrabajo("t/grande.bin")), leeFichero(raiz() + "grande.bin"));
  bool aMedias = false;
  std::size_t k = 0;
  while ((k = salida.find("[2/2] grande.bin ", k)) != std::string::npos) {
    const std::string linea = salida.substr(k, salida.find('\r', k) - k);
    if (linea.find(" of 2.0 MiB") != std::string::npos && linea.find("100%") == std::string::npos)
      aMedias = true;
    ++k;
  }
  EXPECT_TRUE(aMedias) << salida;
}

TEST_F(BrondelProgramaTest, OnATerminalTheKeyIsAskedForWithoutEcho) {
  int codigo = -1;
  std::string salida;
  if (!ejecutaEnTerminal(BRONDEL_EXE, {"get", "-q", "-u", "ana", host(), "a.txt"}, trabajo(),
                         "Key for ana@127.0.0.1: ", "clave1\n", kEsperaMaxMs, &codigo, &salida))
    GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_EQ(codigo, 0) << salida;
  EXPECT_THAT(salida, HasSubstr("Key for ana@127.0.0.1: "));
  EXPECT_THAT(salida, Not(HasSubstr("clave1")));
  EXPECT_EQ(leeFichero(enTrabajo("a.txt")), "hola\n");
}

// A server that accepts the login, starts a stream of 1 MiB and drops the connection after
// the first block: the program says so, and exits with the download code.
TEST(BrondelProgramaCrudoTest, ADroppedConnectionIsToldAsSuch) {
  TempDir dir;
  ServidorGuion sv([](Csock_cl* s) {
    for (int i = 0; i < 2; ++i) {   // the probe and the login
      if (!esperaPaquete(s, 30000)) return;
      enviaPaquete(s, paqueteInt(2));
    }
    if (!esperaPaquete(s, 30000)) return;
    enviaPaquete(s, paqueteInt(2));
    std::string tam(9, '\0');
    tam[0] = 'S';
    tam[3] = '\x10';   // 1 MiB, little-endian
    enviaPaquete(s, tam);
    enviaPaquete(s, "D" + std::string(51200, 'x'));
  });
  ASSERT_TRUE(sv.arranca());
  ponEntorno("BRONDEL_KEY", "k");
  Resultado r;
  {
    ProcesoHijo p(BRONDEL_EXE, {"get", "-u", "u", "127.0.0.1:" + std::to_string(sv.puerto()), "f"},
                  dir.path(), dir.file("out"), dir.file("err"));
    r.codigo = p.espera(kEsperaMaxMs);
  }
  ponEntorno("BRONDEL_KEY", nullptr);
  r.errores = leeFichero(dir.file("err"));
  EXPECT_EQ(r.codigo, 4) << r.errores;
  EXPECT_THAT(r.errores, HasSubstr("the connection dropped while downloading 'f'"));
  EXPECT_FALSE(existeFichero(dir.file("f")));
}

}   // namespace

namespace {

// A connection lost in a file or a listing is made again, the user logged in again, and that
// file fetched (that listing redone) again: the run ends as if nothing had happened, and
// --json counts the tries again. A refusal is not tried again; --retries 0 keeps a lost file
// lost. One connection at a time (-j 1), so that the relay's count of them is exact.
TEST_F(BrondelProgramaTest, ALostConnectionIsMadeAgainAndThatFileOrListingTriedAgain) {
  struct Caso {
    const char* name;
    Relevo::Corte corta;
    std::vector<std::string> args;   // after the server
    int codigo;
    int conexiones;
    std::vector<std::string> reintentos;   // "retries" of each JSON line, in order
    // The server resumes: a file given up after its tries may keep its partial file and its
    // note (both or neither) for -c, depending on whether any byte of it had landed.
    bool puedeGuardar;
  };
  const std::vector<Caso> casos = {
      {"drop inside a stream",
       [](int c, int, long long b) { return c == 1 && b > 100000; },
       {"a.txt", "bin.dat", "sub/b.txt", "-o", "d1"},
       0,
       2,
       {"0", "1", "0"},
       false},
      {"no answer to a listing (request swallowed)",   // the tree's, after its top's time
       [](int c, int s, long long) { return c == 1 && s == 4; },
       {"-r", "sub", "-o", "d2"},
       0,
       2,
       {"0", "0"},
       false},
      {"no answer to a file's request",   // after the listings that give the files their times
       [](int c, int s, long long) { return c == 1 && s == 5; },
       {"a.txt", "sub/b.txt", "-o", "d3"},
       0,
       2,
       {"1", "0"},
       false},
      {"every try drops: given up after the retries",
       [](int, int, long long b) { return b > 100000; },
       {"--retries", "2", "bin.dat", "-o", "d4"},
       4,
       3,
       {"2"},
       true},
      {"--retries 0: lost, the next file on a new connection",
       [](int c, int, long long b) { return c == 1 && b > 100000; },
       {"--retries", "0", "bin.dat", "a.txt", "-o", "d5"},
       4,
       2,
       {"0", "0"},
       true},
      {"a refusal is not tried again",
       [](int, int, long long) { return false; },
       {"nada.txt", "a.txt", "-o", "d6"},
       4,
       1,
       {"0", "0"},
       false},
  };
  for (const Caso& c : casos) {
    Relevo relevo(puerto, c.corta);
    ASSERT_TRUE(relevo.arranca()) << c.name;
    std::vector<std::string> args = {
        "get", "--json", "-j", "1", "-u", "ana", "127.0.0.1:" + std::to_string(relevo.puerto())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Resultado res = conClave(args);
    EXPECT_EQ(res.codigo, c.codigo) << c.name << "\n" << res.errores;
    std::vector<std::string> vistos;
    for (auto& o : objetosJson(res.salida)) vistos.push_back(o["retries"]);
    EXPECT_EQ(vistos, c.reintentos) << c.name << "\n" << res.salida;
    EXPECT_EQ(relevo.conexiones(), c.conexiones) << c.name;
    std::vector<std::string> quedan = parciales(trabajo());
    if (c.puedeGuardar && !quedan.empty())
      EXPECT_THAT(quedan, UnorderedElementsAre(HasSubstr(".parcial.origen"), EndsWith(".parcial")))
          << c.name;
    else
      EXPECT_THAT(quedan, ElementsAre()) << c.name;
    for (const std::string& q : quedan)   // the next cases look for none
      fs::remove(fs::path(q).is_absolute() ? q : enTrabajo(q));
    if (c.codigo == 0) {
      EXPECT_THAT(res.errores, HasSubstr("trying again")) << c.name;
    }
    if (c.conexiones == 1 || (c.args[0] == "--retries" && c.args[1] == "0")) {
      EXPECT_THAT(res.errores, Not(HasSubstr("trying again"))) << c.name;
    }
  }
  EXPECT_EQ(leeFichero(enTrabajo("d1/bin.dat")), binario());
  EXPECT_EQ(leeFichero(enTrabajo("d1/a.txt")), "hola\n");
  EXPECT_EQ(leeFichero(enTrabajo("d1/b.txt")), "bb");
  std::map<std::string, std::string> sub = arbol(raiz() + "sub");
  EXPECT_EQ(arbol(enTrabajo("d2")), sub);
  EXPECT_EQ(leeFichero(enTrabajo("d3/b.txt")), "bb");
  EXPECT_FALSE(existeFichero(enTrabajo("d4/bin.dat")));
  EXPECT_FALSE(existeFichero(enTrabajo("d5/bin.dat")));
  EXPECT_EQ(leeFichero(enTrabajo("d5/a.txt")), "hola\n");
  EXPECT_EQ(leeFichero(enTrabajo("d6/a.txt")), "hola\n");
}

// Standard output cannot be taken back: a file that had begun to reach it is not fetched
// again over a new connection (that would write its start twice), and fails; one that a
// connection lost before its first byte is tried again as any other.
TEST_F(BrondelProgramaTest, AFileOnStandardOutputIsNeverWrittenTwice) {
  const std::string b = bytesAzar(3000000, 11);
  escribeFichero(raiz() + "salida.dat", b);
  struct Caso {
    const char* name;
    Relevo::Corte corta;
    int codigo;
    int conexiones;
  } casos[] = {
      {"dropped inside the stream",
       [](int c, int, long long bajada) { return c == 1 && bajada > 2000000; }, 4, 1},
      {"dropped at the request",
       [](int c, int subidas, long long) { return c == 1 && subidas == 3; }, 0, 2},
  };
  for (const Caso& c : casos) {
    Relevo relevo(puerto, c.corta);
    ASSERT_TRUE(relevo.arranca()) << c.name;
    Resultado r = conClave({"get", "-u", "ana", "127.0.0.1:" + std::to_string(relevo.puerto()),
                            "salida.dat", "-o", "-"});
    EXPECT_EQ(r.codigo, c.codigo) << c.name << "\n" << r.errores;
    EXPECT_EQ(relevo.conexiones(), c.conexiones) << c.name;
    ASSERT_LE(r.salida.size(), b.size()) << c.name;
    EXPECT_TRUE(r.salida == b.substr(0, r.salida.size()))
        << c.name << ": " << r.salida.size() << " bytes, not the file's start";
    if (c.codigo == 0) {
      EXPECT_EQ(r.salida.size(), b.size()) << c.name;
    } else {
      EXPECT_THAT(r.errores, HasSubstr("already on standard output")) << c.name;
    }
  }
}

// The server process killed (no chance to close anything) while a tree is on its way, and
// started again on its port: the run ends well, every file as on the server, nothing
// partial left behind.
TEST_F(BrondelProgramaTest, AServerKilledMidTreeCostsNoFile) {
  fs::create_directories(raiz() + "grande");
  for (int i = 0; i < 120; ++i)
    escribeFichero(raiz() + "grande/f" + std::to_string(i),
                   bytesAzar(400000, static_cast<std::uint32_t>(i + 7)));
  ponEntorno("BRONDEL_KEY", "clave1");
  ProcesoHijo p(BRONDEL_EXE,
                {"get", "--json", "--retries", "8", "-u", "ana", host(), "-r", "grande", "-o", "g"},
                trabajo(), dir.file("b.out"), dir.file("b.err"));
  ponEntorno("BRONDEL_KEY", nullptr);
  ASSERT_TRUE(p.lanzado());
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEsperaMaxMs);
  while (!existeFichero(enTrabajo("g/f0")) && p.vivo() && std::chrono::steady_clock::now() < fin)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  servidor->mata();
  arrancaServidor();
  int codigo = p.espera(kEsperaMaxMs);
  std::string errores = leeFichero(dir.file("b.err"));
  EXPECT_EQ(codigo, 0) << errores;
  int reintentos = 0;
  for (auto& o : objetosJson(leeFichero(dir.file("b.out")))) reintentos += std::stoi(o["retries"]);
  EXPECT_GE(reintentos, 1) << "the run ended before the server was killed";
  EXPECT_EQ(arbol(enTrabajo("g")), arbol(raiz() + "grande"));
  EXPECT_THAT(parciales(trabajo()), ElementsAre());
}

}   // namespace

namespace {

// The files of a tree shared out over several connections arrive as over one: the same tree
// byte for byte, one JSON line for each file and no other. A server that takes fewer
// connections from one address than asked for leaves the work to those it took.
TEST_F(BrondelProgramaTest, SeveralConnectionsShareATreeIntoOneReport) {
  for (int d = 0; d < 3; ++d) {
    fs::create_directories(raiz() + "muchos/d" + std::to_string(d) + "/e");
    for (int i = 0; i < 12; ++i) {
      std::string n =
          "muchos/d" + std::to_string(d) + (i % 2 ? "/e" : "") + "/f" + std::to_string(i);
      escribeFichero(raiz() + n, bytesAzar(static_cast<std::size_t>(i * 9000 + d),
                                           static_cast<std::uint32_t>(d * 100 + i)));
    }
  }
  fs::create_directories(raiz() + "muchos/vacio");
  const std::map<std::string, std::string> esperado = arbol(raiz() + "muchos");
  std::set<std::string> rutas;
  for (const auto& e : esperado)
    if (e.second != "/") rutas.insert("muchos/" + e.first);
  // The JSON lines come in the order of the walk: each directory's files by name, the
  // directory before those below it, whatever the connection or batch that fetched each.
  std::vector<std::string> orden;
  for (int d = 0; d < 3; ++d)
    for (const char* sub : {"", "/e"}) {
      std::set<std::string> aqui;
      for (int i = 0; i < 12; ++i)
        if ((i % 2 != 0) == (*sub != 0))
          aqui.insert("muchos/d" + std::to_string(d) + sub + "/f" + std::to_string(i));
      orden.insert(orden.end(), aqui.begin(), aqui.end());
    }

  struct Caso {
    const char* name;
    std::vector<std::string> j;
    int conexiones;   // that the relay sees
  };
  const std::vector<Caso> casos = {
      {"-j 1", {"-j", "1"}, 1},
      {"-j 4", {"-j", "4"}, 4},
      {"default", {}, kConexionesDefectoPrueba},
  };
  int n = 0;
  for (const Caso& c : casos) {
    Relevo relevo(puerto, [](int, int, long long) { return false; });
    ASSERT_TRUE(relevo.arranca());
    std::string destino = "t" + std::to_string(n++);
    std::vector<std::string> args = {
        "get",    "--json", "-u",   "ana", "-r", "127.0.0.1:" + std::to_string(relevo.puerto()),
        "muchos", "-o",     destino};
    args.insert(args.end(), c.j.begin(), c.j.end());
    Resultado r = conClave(args);
    EXPECT_EQ(r.codigo, 0) << c.name << "\n" << r.errores;
    EXPECT_EQ(r.errores, "") << c.name;
    EXPECT_EQ(arbol(enTrabajo(destino)), esperado) << c.name;
    std::multiset<std::string> vistas;
    std::vector<std::string> enOrden;
    for (auto& o : objetosJson(r.salida)) {
      EXPECT_EQ(o["result"], "ok") << c.name << " " << o["path"];
      EXPECT_EQ(o["destination"], destino + o["path"].substr(6)) << c.name;
      EXPECT_EQ(o["bytes"], std::to_string(leeFichero(raiz() + o["path"]).size())) << c.name;
      vistas.insert(o["path"]);
      enOrden.push_back(o["path"]);
    }
    EXPECT_EQ(vistas, std::multiset<std::string>(rutas.begin(), rutas.end())) << c.name << "\n"
                                                                              << r.salida;
    EXPECT_EQ(enOrden, orden) << c.name << "\n" << r.salida;
    EXPECT_EQ(relevo.conexiones(), c.conexiones) << c.name;
  }

  // At most two connections from one address: the others are turned away, the run is whole.
  servidor.reset();
  sql(dir.file("srv/brondel.db"),
      "ALTER TABLE conf_brondel ADD COLUMN max_por_direccion INTEGER;"
      "UPDATE conf_brondel SET max_por_direccion = 2;");
  arrancaServidor();
  Resultado r =
      conClave({"get", "--json", "-j", "6", "-u", "ana", "-r", host(), "muchos", "-o", "tope"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(r.errores, "");
  EXPECT_EQ(arbol(enTrabajo("tope")), esperado);
  EXPECT_EQ(objetosJson(r.salida).size(), rutas.size());
  EXPECT_THAT(leeFichero(dir.file("srv.out")), HasSubstr("limite de 2 por direccion"));
}

// Two sources that would be written to one destination are refused before anything is
// asked of the server, whatever the options: two files of one name, two trees of one name,
// the tree of the root beside anything.
TEST_F(BrondelProgramaTest, TwoSourcesForOneDestinationAreRefusedBeforeAnything) {
  fs::create_directories(raiz() + "uno");
  fs::create_directories(raiz() + "dos");
  fs::create_directories(raiz() + "t1/x");
  fs::create_directories(raiz() + "t2/x");
  escribeFichero(raiz() + "uno/x", "uno");
  escribeFichero(raiz() + "dos/x", "dos");
  escribeFichero(raiz() + "t1/x/f", "f");
  escribeFichero(raiz() + "t2/x/g", "g");
  struct Caso {
    const char* name;
    std::vector<std::string> args;
    std::string mensaje;
  };
  const std::string ambos = "'uno/x' and 'dos/x' both go to 'd/x'";
  const std::vector<Caso> casos = {
      // clang-format off
      {"two files", {"uno/x", "dos/x", "-o", "d"}, ambos},
      {"--no-clobber", {"--no-clobber", "uno/x", "dos/x", "-o", "d"}, ambos},
      {"-j 1 --no-clobber", {"-j", "1", "--no-clobber", "uno/x", "dos/x", "-o", "d"}, ambos},
      {"-c, --json", {"-c", "--json", "uno/x", "dos/x", "-o", "d"}, ambos},
      {"no extensions", {"--no-extensions", "uno/x", "dos/x", "-o", "d"}, ambos},
      {"without -o", {"uno/x", "dos/x"}, "'uno/x' and 'dos/x' both go to 'x'"},
      {"the same twice", {"a.txt", "a.txt", "-o", "d"}, "'a.txt' and 'a.txt' both go to 'd/a.txt'"},
      {"two trees", {"-r", "t1/x", "t2/x", "-o", "d"}, "'t1/x' and 't2/x' both go to 'd/x'"},
      {"the root's tree", {"-r", "/", "a.txt", "-o", "d"},
       "'a.txt' goes to 'd/a.txt', which the tree of '/' takes in too"},
      // clang-format on
  };
  for (const Caso& c : casos) {
    std::vector<std::string> a = {"get", "-u", "ana", host()};
    a.insert(a.end(), c.args.begin(), c.args.end());
    Resultado r = conClave(a);
    EXPECT_EQ(r.codigo, 4) << c.name << "\n" << r.errores;
    EXPECT_THAT(r.errores,
                HasSubstr("two sources for one destination: " + c.mensaje + "; nothing fetched"))
        << c.name;
    EXPECT_EQ(r.salida, "") << c.name;
    EXPECT_FALSE(fs::exists(enTrabajo("d"))) << c.name;
    EXPECT_FALSE(fs::exists(enTrabajo("x"))) << c.name;
  }
  EXPECT_THAT(leeFichero(dir.file("srv.out")), Not(HasSubstr("Presentado usuario")));
}

// --no-clobber keeps whatever is at the destination: a link that leads nowhere, and a file
// that came there while the download ran (looked for when the file is put in place, on its
// own, in a batch, and without the extensions).
TEST_F(BrondelProgramaTest, NoClobberKeepsWhatIsThereWhenTheFileIsPutInPlace) {
  std::error_code ec;
  fs::create_symlink(enTrabajo("nada"), enTrabajo("roto"), ec);
  if (!ec) {
    Resultado r =
        conClave({"get", "--json", "--no-clobber", "-u", "ana", host(), "a.txt", "-o", "roto"});
    EXPECT_EQ(r.codigo, 0) << r.errores;
    EXPECT_TRUE(fs::is_symlink(enTrabajo("roto")));
    EXPECT_FALSE(fs::exists(enTrabajo("nada")));
    std::vector<std::map<std::string, std::string>> o = objetosJson(r.salida);
    ASSERT_EQ(o.size(), 1u) << r.salida;
    EXPECT_EQ(o[0]["result"], "skipped");
  }

  struct Caso {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Caso> casos = {
      {"on its own", {"bin.dat", "-o", "n/bin.dat"}},
      {"no extensions", {"--no-extensions", "bin.dat", "-o", "n/bin.dat"}},
      {"in a batch", {"a.txt", "bin.dat", "sub/b.txt", "-o", "n"}},
  };
  for (const Caso& c : casos) {
    fs::remove_all(enTrabajo("n"));
    fs::create_directories(enTrabajo("n"));
    // Halfway through bin.dat's bytes, something else comes to its destination.
    std::atomic<bool> hecho{false};
    const std::string destino = enTrabajo("n/bin.dat");
    Relevo relevo(puerto, [&](int, int, long long b) {
      if (b > 100000 && !hecho.exchange(true)) escribeFichero(destino, "came meanwhile");
      return false;
    });
    ASSERT_TRUE(relevo.arranca());
    std::vector<std::string> a = {
        "get",          "--json", "-j",  "1",
        "--no-clobber", "-u",     "ana", "127.0.0.1:" + std::to_string(relevo.puerto())};
    a.insert(a.end(), c.args.begin(), c.args.end());
    Resultado r = conClave(a);
    EXPECT_EQ(r.codigo, 0) << c.name << "\n" << r.errores;
    EXPECT_TRUE(hecho) << c.name;
    const std::string queda = leeFichero(destino);
    EXPECT_TRUE(queda == "came meanwhile") << c.name << ": " << queda.size() << " bytes there";
    for (auto& o : objetosJson(r.salida))
      EXPECT_EQ(o["result"], o["path"] == "bin.dat" ? "skipped" : "ok")
          << c.name << " " << o["path"];
    EXPECT_THAT(parciales(enTrabajo("n")), ElementsAre()) << c.name;
  }
}

// A remote name is never taken for a work file: a file beside one named as its partial file
// would be, fetched at once over several connections, each ends whole under its own name
// (with and without the extensions, named and in a tree), and nothing of either is left over.
TEST_F(BrondelProgramaTest, NoRemoteNameIsTakenForAWorkFile) {
  const std::string grande = bytesAzar(300000, 81), chico = "29 bytes of x.parcial, alone.";
  fs::create_directories(raiz() + "par");
  escribeFichero(raiz() + "par/x", grande);
  escribeFichero(raiz() + "par/x.parcial", chico);
  escribeFichero(raiz() + "par/x.parcial.origen", "brondel\nana@" + host() + "\npar/x\n");
  // Each file by its size and a hash of its bytes, so that a failure prints short.
  auto huellas = [](const std::map<std::string, std::string>& a) {
    std::map<std::string, std::string> r;
    for (const auto& e : a)
      r[e.first] = std::to_string(e.second.size()) + " bytes, hash " +
                   std::to_string(std::hash<std::string>()(e.second));
    return r;
  };
  const std::map<std::string, std::string> esperado = huellas(arbol(raiz() + "par"));
  struct Caso {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Caso> casos = {
      {"tree", {"-r", "par"}},
      {"tree, no extensions", {"-r", "--no-extensions", "par"}},
      {"named", {"par/x", "par/x.parcial", "par/x.parcial.origen"}},
      {"named, no extensions",
       {"--no-extensions", "par/x", "par/x.parcial", "par/x.parcial.origen"}},
      {"named, -c", {"-c", "par/x", "par/x.parcial", "par/x.parcial.origen"}},
  };
  int n = 0;
  for (const Caso& c : casos) {
    for (const char* j : {"2", "4"}) {
      const std::string destino = "w" + std::to_string(n++);
      std::vector<std::string> a = {"get", "--json", "-j", j, "-u", "ana", host(), "-o", destino};
      a.insert(a.end(), c.args.begin(), c.args.end());
      Resultado r = conClave(a);
      EXPECT_EQ(r.codigo, 0) << c.name << " -j " << j << "\n" << r.errores;
      EXPECT_EQ(huellas(arbol(enTrabajo(destino))), esperado) << c.name << " -j " << j;
      for (auto& o : objetosJson(r.salida)) EXPECT_EQ(o["result"], "ok") << c.name;
    }
  }
}

}   // namespace

namespace {

// A server as it was before the extensions: the plain conversation only.
class ServidorViejo : public Cescucha_sock_sv {
public:
  explicit ServidorViejo(IDataUserProvider* provider) : provider_(provider) { sv_.escucha = this; }
  bool arranca() { return sv_.liseningThread(0, "127.0.0.1", 1, 41) != 0; }
  int puerto() const { return sv_.puerto(); }
  Cproceso_cliente* crea_proceso(int* flag) override {
    BrondelManager* m = new BrondelManager;
    m->provider = provider_;
    m->disconnectFlag = flag;
    m->setExtensiones(0);
    return m;
  }

private:
  IDataUserProvider* provider_;
  Csock_svThread sv_;
};

const std::size_t kGrande = 4u << 20;
const long long kCorte = 1500000;   // bytes of it relayed before the break

// A file that a break cost keeps one partial file beside its destination, whatever the
// number of breaks; a try again and -c continue it from where it stopped, and the file ends
// whole. A partial of another path or another server, or one that -c did not ask for, is
// never continued.
TEST_F(BrondelProgramaTest, ABrokenFileIsContinuedFromItsOnePartialFile) {
  const std::string grande = bytesAzar(kGrande, 71), otro = bytesAzar(kGrande, 72);
  escribeFichero(raiz() + "grande.bin", grande);
  escribeFichero(raiz() + "otro.bin", otro);
  std::atomic<bool> corta{true};
  Relevo relevo(puerto, [&corta](int, int, long long b) { return corta && b > kCorte; });
  ASSERT_TRUE(relevo.arranca());
  const std::string via = "127.0.0.1:" + std::to_string(relevo.puerto());
  auto get = [&](const std::string& sv, std::vector<std::string> mas) {
    std::vector<std::string> a = {"get", "--json", "-j", "1", "-u", "ana", sv};
    a.insert(a.end(), mas.begin(), mas.end());
    return conClave(a);
  };
  auto desde = [](const Resultado& r) {
    std::vector<std::map<std::string, std::string>> o = objetosJson(r.salida);
    return o.size() == 1 ? std::stoll(o[0]["resumed_from"]) : -1;
  };

  // Broken twice: one partial with its note, nothing under the destination's name.
  fs::create_directories(enTrabajo("r"));
  for (int i = 0; i < 2; ++i) {
    Resultado r = get(via, {"--retries", "0", "grande.bin", "-o", "r/g.bin"});
    EXPECT_EQ(r.codigo, 4) << r.errores;
  }
  EXPECT_FALSE(existeFichero(enTrabajo("r/g.bin")));
  EXPECT_THAT(
      parciales(enTrabajo("r")),
      ::testing::UnorderedElementsAre(
          ::testing::Truly([](const std::string& n) { return esParcialDe(n, "g.bin", false); }),
          ::testing::Truly([](const std::string& n) { return esParcialDe(n, "g.bin", true); })));
  const std::string guardado = leeFichero(parcialDe(enTrabajo("r"), "g.bin"));
  EXPECT_GT(guardado.size(), 0u);
  EXPECT_EQ(guardado, grande.substr(0, guardado.size()));

  // Beside a destination only its owner may read, the note (it names the server, the user and
  // the path) is as closed as the partial.
  escribeFichero(enTrabajo("r/p.bin"), "old");
  if (hazPrivado(enTrabajo("r/p.bin"), true)) {
    EXPECT_EQ(get(via, {"--retries", "0", "grande.bin", "-o", "r/p.bin"}).codigo, 4);
    const std::string p = parcialDe(enTrabajo("r"), "p.bin");
    ASSERT_NE(p, "");
    EXPECT_EQ(Cdir_manager::soloDelDueno(p.c_str(), nullptr), 1);
    EXPECT_EQ(Cdir_manager::soloDelDueno((p + ".origen").c_str(), nullptr), 1);
    fs::remove(p);
    fs::remove(p + ".origen");
  }
  fs::remove(enTrabajo("r/p.bin"));

  // Not continued for another path: fetched whole; the partial of the other source stays.
  corta = false;
  const std::vector<std::string> antes = parciales(trabajo());
  Resultado r = get(via, {"otro.bin", "-c", "-o", "r/g.bin"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(desde(r), 0);
  EXPECT_EQ(leeFichero(enTrabajo("r/g.bin")), otro);
  EXPECT_EQ(parciales(trabajo()), antes);

  // Continued with -c from the server it came from; by a try again in the same run.
  corta = true;
  get(via, {"--retries", "0", "grande.bin", "-o", "r/g.bin"});
  corta = false;
  r = get(via, {"-c", "grande.bin", "-o", "r/g.bin"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_GT(desde(r), 0);
  EXPECT_EQ(leeFichero(enTrabajo("r/g.bin")), grande);
  EXPECT_THAT(parciales(trabajo()), ElementsAre());
  {
    Relevo una(puerto, [](int c, int, long long b) { return c == 1 && b > kCorte; });
    ASSERT_TRUE(una.arranca());
    r = get("127.0.0.1:" + std::to_string(una.puerto()), {"grande.bin", "-o", "r/h.bin"});
    EXPECT_EQ(r.codigo, 0) << r.errores;
    EXPECT_GT(desde(r), 0);
    EXPECT_EQ(leeFichero(enTrabajo("r/h.bin")), grande);
    EXPECT_THAT(parciales(trabajo()), ElementsAre());
  }

  // A partial made by hand: continued only when its note names this server, user and path;
  // one of this source goes, one of another source (or with no note: not brondel's) stays.
  struct Caso {
    const char* name;
    std::string nota;
    bool c;
    bool continuado;
    bool queda;
  };
  const std::string propia = "brondel\nana@" + host() + "\ngrande.bin\n";
  const std::vector<Caso> casos = {
      {"its own source, -c", propia, true, true, false},
      {"its own source, without -c", propia, false, false, false},
      {"another server", "brondel\nana@127.0.0.1:1\ngrande.bin\n", true, false, true},
      {"another path", "brondel\nana@" + host() + "\notro.bin\n", true, false, true},
      {"another user", "brondel\nbea@" + host() + "\ngrande.bin\n", true, false, true},
      {"no note", "", true, false, true},
  };
  for (const Caso& c : casos) {
    fs::remove_all(enTrabajo("m"));
    fs::create_directories(enTrabajo("m"));
    escribeFichero(enTrabajo("m/g.bin.0123abcd.parcial"), grande.substr(0, 1000000));
    if (!c.nota.empty()) escribeFichero(enTrabajo("m/g.bin.0123abcd.parcial.origen"), c.nota);
    std::vector<std::string> a = {"grande.bin", "-o", "m/g.bin"};
    if (c.c) a.push_back("-c");
    r = get(host(), a);
    EXPECT_EQ(r.codigo, 0) << c.name << r.errores;
    EXPECT_EQ(desde(r), c.continuado ? 1000000 : 0) << c.name;
    EXPECT_EQ(leeFichero(enTrabajo("m/g.bin")), grande) << c.name;
    EXPECT_EQ(parciales(trabajo()).size(), c.queda ? (c.nota.empty() ? 1u : 2u) : 0u) << c.name;
  }
  fs::remove_all(enTrabajo("m"));
}

// A server that dies part way and cannot be reached again: every file asked for still has its
// JSON line, with the kind of its failure; the run exits 2, as one that reached no server;
// its last line says that -c continues the partial file kept. ls tells its failure the same
// way. A run without -c that meets that partial file says that it starts over.
TEST_F(BrondelProgramaTest, AServerThatDiesPartWayStillGivesEveryFileItsLine) {
  const std::string grande = bytesAzar(kGrande, 76);
  escribeFichero(raiz() + "grande.bin", grande);
  std::atomic<bool> muerto{true};
  Relevo relevo(puerto, [&muerto](int c, int, long long b) {
    return muerto && (c > 1 || b > kCorte);   // the first connection dies, no other is let in
  });
  ASSERT_TRUE(relevo.arranca());
  const std::string via = "127.0.0.1:" + std::to_string(relevo.puerto());
  Resultado r = conClave({"get", "--json", "-j", "1", "--retries", "1", "-u", "ana", via,
                          "grande.bin", "a.txt", "sub/b.txt", "-o", "m"});
  EXPECT_EQ(r.codigo, 2) << r.errores;
  std::vector<std::map<std::string, std::string>> o = objetosJson(r.salida);
  ASSERT_EQ(o.size(), 3u) << r.salida;
  const char* const rutas[] = {"grande.bin", "a.txt", "sub/b.txt"};
  for (std::size_t i = 0; i < o.size(); ++i) {
    EXPECT_EQ(o[i]["path"], rutas[i]);
    EXPECT_EQ(o[i]["result"], "error") << rutas[i];
    EXPECT_EQ(o[i]["kind"], "connect") << rutas[i];
    EXPECT_THAT(o[i]["error"], HasSubstr("no connection")) << rutas[i];
  }
  std::vector<std::string> l = lineasDe(r.errores);
  ASSERT_FALSE(l.empty());
  EXPECT_THAT(l.back(), HasSubstr("1 partial file kept; run the same command with -c"));
  EXPECT_NE(parcialDe(enTrabajo("m"), "grande.bin"), "");

  r = conClave({"ls", "--json", "-u", "ana", via, "sub"});
  EXPECT_EQ(r.codigo, 2) << r.errores;
  o = objetosJson(r.salida);
  ASSERT_EQ(o.size(), 1u) << r.salida;
  EXPECT_EQ(o[0]["path"], "sub");
  EXPECT_EQ(o[0]["result"], "error");
  EXPECT_FALSE(o[0]["kind"].empty());

  // Without -c the partial of the same source is not continued, and the run says so.
  muerto = false;
  r = conClave({"get", "--json", "-u", "ana", via, "grande.bin", "-o", "m/grande.bin"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_THAT(r.errores, HasSubstr("'m/grande.bin': an earlier get of it left a partial file; "
                                   "starting over (with -c it is continued)"));
  EXPECT_EQ(leeFichero(enTrabajo("m/grande.bin")), grande);
  EXPECT_THAT(parciales(trabajo()), ElementsAre());
}

// A file of a batch cut at half by its server's death (a tree's files come in batches):
// the try again over a new connection continues its partial file, so what travels again is
// not much more than the half that was missing.
TEST_F(BrondelProgramaTest, AFileCutInABatchIsContinuedWhereItBroke) {
  const std::string grande = bytesAzar(kGrande, 77);
  fs::create_directories(raiz() + "lote");
  escribeFichero(raiz() + "lote/a", "a");
  escribeFichero(raiz() + "lote/m.bin", grande);
  escribeFichero(raiz() + "lote/z", "z");
  std::mutex m;
  std::map<int, long long> bajadas;   // bytes relayed to the client, by connection
  Relevo relevo(puerto, [&](int c, int, long long b) {
    std::lock_guard<std::mutex> l(m);
    bajadas[c] = b;
    return c == 1 && b > static_cast<long long>(kGrande / 2);
  });
  ASSERT_TRUE(relevo.arranca());
  Resultado r = conClave({"get", "--json", "-j", "1", "-r", "-u", "ana",
                          "127.0.0.1:" + std::to_string(relevo.puerto()), "lote", "-o", "l"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(arbol(enTrabajo("l")), arbol(raiz() + "lote"));
  EXPECT_THAT(parciales(trabajo()), ElementsAre());
  std::vector<std::map<std::string, std::string>> o = objetosJson(r.salida);
  ASSERT_EQ(o.size(), 3u) << r.salida;
  EXPECT_EQ(o[1]["path"], "lote/m.bin");
  EXPECT_EQ(o[1]["retries"], "1");
  EXPECT_GE(std::stoll(o[1]["resumed_from"]), static_cast<long long>(kGrande / 4));
  long long otraVez = 0;
  for (const auto& x : bajadas)
    if (x.first > 1) otraVez += x.second;
  EXPECT_LE(otraVez, static_cast<long long>(kGrande) * 55 / 100);
}

// A server without the extensions cannot continue a file: its partial files go as before,
// and a try again fetches the whole file.
TEST_F(BrondelProgramaTest, AgainstAServerWithoutResumeNoPartialIsKept) {
  const std::string grande = bytesAzar(kGrande, 73);
  escribeFichero(raiz() + "grande.bin", grande);
  ProveedorPrueba usuarios;
  usuarios.agrega("ana", "clave1", raiz());
  ServidorViejo viejo(&usuarios);
  ASSERT_TRUE(viejo.arranca());
  std::atomic<bool> todas{true};
  Relevo relevo(viejo.puerto(),
                [&todas](int c, int, long long b) { return (todas || c == 2) && b > kCorte; });
  ASSERT_TRUE(relevo.arranca());
  const std::string via = "127.0.0.1:" + std::to_string(relevo.puerto());
  Resultado r = conClave({"get", "--retries", "0", "-u", "ana", via, "grande.bin", "-o", "v.bin"});
  EXPECT_EQ(r.codigo, 4) << r.errores;
  EXPECT_THAT(parciales(trabajo()), ElementsAre());
  EXPECT_EQ(relevo.conexiones(), 1);
  todas = false;   // the next run's first connection breaks, its try again does not
  r = conClave({"get", "--json", "-u", "ana", via, "grande.bin", "-o", "w.bin"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  std::vector<std::map<std::string, std::string>> o = objetosJson(r.salida);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0]["retries"], "1");
  EXPECT_EQ(o[0]["resumed_from"], "0");
  EXPECT_EQ(leeFichero(enTrabajo("w.bin")), grande);
  EXPECT_THAT(parciales(trabajo()), ElementsAre());
}

// Ctrl+C on a terminal while a download hangs: the program stops at once, says how to go
// on, ends with 130 and keeps the partial file, which -c then continues.
TEST_F(BrondelProgramaTest, CtrlCStopsAtOnceKeepsThePartialAndTellsHowToContinue) {
  const std::string grande = bytesAzar(kGrande, 74);
  escribeFichero(raiz() + "grande.bin", grande);
  std::atomic<bool> corta{true};
  Relevo relevo(puerto, [&corta](int, int, long long b) { return corta && b > kCorte; });
  relevo.retiene = true;
  ASSERT_TRUE(relevo.arranca());
  const std::string via = "127.0.0.1:" + std::to_string(relevo.puerto());
  ponEntorno("BRONDEL_KEY", "clave1");
  int codigo = -1;
  std::string salida;
  bool hay = ejecutaEnTerminal(BRONDEL_EXE, {"get", "-u", "ana", via, "grande.bin", "-o", "i.bin"},
                               trabajo(), " of ", "\x03", kEsperaMaxMs, &codigo, &salida);
  ponEntorno("BRONDEL_KEY", nullptr);
  if (!hay) GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_EQ(codigo, 130) << salida;
  EXPECT_THAT(salida, HasSubstr("interrupted; 1 partial file kept; run the same command with -c"));
  EXPECT_THAT(salida, HasSubstr(" kept in 1 partial file"));   // the summary counts them
  EXPECT_FALSE(existeFichero(enTrabajo("i.bin")));
  EXPECT_NE(parcialDe(trabajo(), "i.bin"), "");

  corta = false;
  relevo.retiene = false;
  Resultado r = conClave({"get", "--json", "-c", "-u", "ana", via, "grande.bin", "-o", "i.bin"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  std::vector<std::map<std::string, std::string>> o = objetosJson(r.salida);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_GT(std::stoll(o[0]["resumed_from"]), 0);
  EXPECT_EQ(leeFichero(enTrabajo("i.bin")), grande);
  EXPECT_THAT(parciales(trabajo()), ElementsAre());
}

// Ctrl+C in the middle of a tree: the walk lists nothing more, the file in flight keeps its
// partial, and -c -r then finishes the tree.
TEST_F(BrondelProgramaTest, CtrlCInATreeStopsTheWalkAndContinueFinishesIt) {
  const std::string grande = bytesAzar(kGrande, 75);
  fs::create_directories(raiz() + "arbolc/a");
  fs::create_directories(raiz() + "arbolc/z");
  escribeFichero(raiz() + "arbolc/a/grande.bin", grande);
  escribeFichero(raiz() + "arbolc/z/chico", "chico");
  std::atomic<bool> corta{true};
  Relevo relevo(puerto, [&corta](int, int, long long b) { return corta && b > kCorte; });
  relevo.retiene = true;
  ASSERT_TRUE(relevo.arranca());
  const std::string via = "127.0.0.1:" + std::to_string(relevo.puerto());
  ponEntorno("BRONDEL_KEY", "clave1");
  int codigo = -1;
  std::string salida;
  bool hay = ejecutaEnTerminal(BRONDEL_EXE,
                               {"get", "-r", "-j", "1", "-u", "ana", via, "arbolc", "-o", "t"},
                               trabajo(), " of ", "\x03", kEsperaMaxMs, &codigo, &salida);
  ponEntorno("BRONDEL_KEY", nullptr);
  if (!hay) GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_EQ(codigo, 130) << salida;
  EXPECT_THAT(salida, HasSubstr("interrupted; 1 partial file kept; run the same command with -c"));
  EXPECT_FALSE(existeFichero(enTrabajo("t/a/grande.bin")));
  EXPECT_NE(parcialDe(enTrabajo("t/a"), "grande.bin"), "");
  EXPECT_FALSE(fs::exists(enTrabajo("t/z"))) << "the walk went on after Ctrl+C";

  corta = false;
  relevo.retiene = false;
  Resultado r = conClave({"get", "--json", "-c", "-r", "-u", "ana", via, "arbolc", "-o", "t"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  std::vector<std::map<std::string, std::string>> o = objetosJson(r.salida);
  ASSERT_EQ(o.size(), 2u) << r.salida;
  EXPECT_EQ(o[0]["path"], "arbolc/a/grande.bin");
  EXPECT_GT(std::stoll(o[0]["resumed_from"]), 0);
  EXPECT_EQ(o[1]["path"], "arbolc/z/chico");
  EXPECT_EQ(leeFichero(enTrabajo("t/a/grande.bin")), grande);
  EXPECT_EQ(leeFichero(enTrabajo("t/z/chico")), "chico");
  EXPECT_THAT(parciales(trabajo()), ElementsAre());
}

}   // namespace

namespace {

std::int64_t tiempoDe(const std::string& path) {
  AtributosEntrada a;
  return Cdir_manager::examina(path.c_str(), &a) == Cdir_manager::kNada ? -1 : a.tiempoNs;
}

}   // namespace

// A tree fetched with get -r carries the server's modification times, its directories'
// too (set after their contents came); ls -l shows them with the sizes and permissions.
TEST_F(BrondelProgramaTest, GetKeepsTheServersTimesAndLsLongShowsThem) {
  const std::int64_t t1 = 1500000000123456700LL, t2 = 1400000000000000000LL,
                     t3 = 1300000000000000000LL;
  ASSERT_EQ(Cdir_manager::poneTiempo((raiz() + "sub/b.txt").c_str(), t1, nullptr), 1);
  ASSERT_EQ(Cdir_manager::poneTiempo((raiz() + "sub/deep").c_str(), t2, nullptr), 1);
  ASSERT_EQ(Cdir_manager::poneTiempo((raiz() + "sub/deep/c.txt").c_str(), t3, nullptr), 1);
  const std::int64_t t4 = 1200000000000000000LL, t5 = 1100000000000000000LL;
  ASSERT_EQ(Cdir_manager::poneTiempo((raiz() + "sub").c_str(), t4, nullptr), 1);
  ASSERT_EQ(Cdir_manager::poneTiempo((raiz() + "a.txt").c_str(), t5, nullptr), 1);
  Resultado r = conClave({"get", "-r", "-u", "ana", host(), "sub"});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(tiempoDe(enTrabajo("sub/b.txt")), t1);
  EXPECT_EQ(tiempoDe(enTrabajo("sub/deep")), t2);
  EXPECT_EQ(tiempoDe(enTrabajo("sub/deep/c.txt")), t3);
  EXPECT_EQ(tiempoDe(enTrabajo("sub")), t4) << "the top of the tree too";
  // A file named on its own, and several: their times from their directories' listings.
  r = conClave({"get", "-u", "ana", host(), "a.txt"});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(tiempoDe(enTrabajo("a.txt")), t5);
  r = conClave({"get", "-u", "ana", "-o", "varios", host(), "a.txt", "sub/b.txt"});
  ASSERT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(tiempoDe(enTrabajo("varios/a.txt")), t5);
  EXPECT_EQ(tiempoDe(enTrabajo("varios/b.txt")), t1);

  r = conClave({"ls", "-l", "-u", "ana", host(), "sub"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  std::vector<std::string> l = lineasDe(r.salida);
  ASSERT_EQ(l.size(), 3u) << r.salida;
  // "-rw-r--r-- 2 2017-07-14 02:40 b.txt": the time in the local zone, so only its form.
  auto partes = [](const std::string& linea) {
    std::vector<std::string> v;
    std::size_t i = 0;
    while (i < linea.size()) {
      while (i < linea.size() && linea[i] == ' ') ++i;
      std::size_t f = linea.find(' ', i);
      if (f == std::string::npos) f = linea.size();
      if (f > i) v.push_back(linea.substr(i, f - i));
      i = f;
    }
    return v;
  };
  std::vector<std::string> b = partes(l[0]), d = partes(l[1]);
  ASSERT_EQ(b.size(), 5u) << l[0];
  EXPECT_EQ(b[0].size(), 10u);
  EXPECT_EQ(b[0][0], '-');
  EXPECT_EQ(b[1], "2");
  EXPECT_EQ(b[2].size(), 10u) << "YYYY-MM-DD";
  EXPECT_EQ(b[3].size(), 5u) << "HH:MM";
  EXPECT_EQ(b[4], "b.txt");
  ASSERT_EQ(d.size(), 5u) << l[1];
  EXPECT_EQ(d[0][0], 'd');
  EXPECT_EQ(d[4], "deep/");
  r = conClave({"ls", "--json", "-u", "ana", host(), "sub"});
  std::vector<std::map<std::string, std::string>> o = objetosJson(r.salida);
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0]["size"], "2");
  EXPECT_EQ(o[0]["mtime_ns"], std::to_string(t1));
  EXPECT_EQ(o[0]["mode"].size(), 4u);

  // A server without the listing's attributes: names only, and a line that says so.
  r = conClave({"ls", "-l", "--no-extensions", "-u", "ana", host(), "sub"});
  EXPECT_EQ(sinCr(r.salida), "b.txt\ndeep/\nvacio/\n");
  EXPECT_THAT(r.errores, HasSubstr("no sizes or times"));
}

namespace {

// What a mirror run did, from its --json lines.
struct Espejado {
  int codigo = -1;
  std::set<std::string> traidos;               // fetched, below the remote top
  std::set<std::string> borrados;              // deleted, below the local top
  std::set<std::string> previstos;             // --dry-run: would fetch or delete
  std::map<std::string, std::string> cuenta;   // the summary object
  std::string errores;
};

// Every entry below top with its bytes and its modification time: what --dry-run must leave.
std::map<std::string, std::string> estado(const std::string& top) {
  std::map<std::string, std::string> r = arbol(top);
  for (auto& x : r) x.second += "@" + std::to_string(tiempoDe(top + "/" + x.first));
  return r;
}

}   // namespace

class BrondelEspejoTest : public BrondelProgramaTest {
protected:
  std::string copia(const std::string& n = "") const {
    return n.empty() ? enTrabajo("copia") : enTrabajo("copia/" + n);
  }
  Espejado espeja(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"mirror", "--json", "-u", "ana", host(), "sub", "copia"};
    args.insert(args.end(), extra.begin(), extra.end());
    Resultado r = conClave(args);
    Espejado e;
    e.codigo = r.codigo;
    e.errores = r.errores;
    for (const auto& o : objetosJson(r.salida)) {
      auto p = o.find("path"), res = o.find("result");
      if (p == o.end() || res == o.end()) {
        if (o.count("fetched")) e.cuenta = o;
        continue;
      }
      std::string ruta = p->second;
      if (ruta.compare(0, 4, "sub/") == 0) ruta = ruta.substr(4);
      if (res->second == "ok") e.traidos.insert(ruta);
      if (res->second == "deleted") e.borrados.insert(ruta);
      if (res->second == "would fetch" || res->second == "would delete") e.previstos.insert(ruta);
    }
    return e;
  }
  // The remote tree and the copy hold the same files and directories.
  void igualQueRemoto() { EXPECT_EQ(arbol(copia()), arbol(raiz() + "sub")); }
};

// A table of local and remote states: what each run fetches and deletes, and that the copy
// is then the remote tree (excluded paths aside).
TEST_F(BrondelEspejoTest, FetchesOnlyWhatChangedAndDeletesWhatTheServerNoLongerHas) {
  const std::string s = raiz() + "sub/";
  Espejado e = espeja();
  ASSERT_EQ(e.codigo, 0) << e.errores;
  EXPECT_EQ(e.traidos, (std::set<std::string>{"b.txt", "deep/c.txt"}));
  igualQueRemoto();
  EXPECT_EQ(tiempoDe(copia("deep")), tiempoDe(s + "deep")) << "directories keep their times";
  EXPECT_EQ(tiempoDe(copia()), tiempoDe(raiz() + "sub")) << "the top too";
  EXPECT_EQ(tiempoDe(copia("b.txt")), tiempoDe(s + "b.txt"));

  struct Caso {
    const char* nombre;
    std::function<void()> prepara;
    std::vector<std::string> opciones;
    std::set<std::string> traidos;
    std::set<std::string> borrados;
    bool igual;   // the copy is the remote tree afterwards
  };
  const std::int64_t t = tiempoDe(s + "b.txt");
  Caso casos[] = {
      {"nothing changed", [] {}, {}, {}, {}, true},
      {"size differs", [&] { escribeFichero(copia("b.txt"), "bbb"); }, {}, {"b.txt"}, {}, true},
      {"time differs",
       [&] { Cdir_manager::poneTiempo(copia("b.txt").c_str(), t - 1000000000, nullptr); },
       {},
       {"b.txt"},
       {},
       true},
      {"same size and time, other bytes: left as it is",
       [&] {
         escribeFichero(copia("b.txt"), "xx");
         Cdir_manager::poneTiempo(copia("b.txt").c_str(), t, nullptr);
       },
       {},
       {},
       {},
       false},
      {"... and fetched under --checksum", [] {}, {"--checksum"}, {"b.txt"}, {}, true},
      {"a new remote file",
       [&] { escribeFichero(s + "nuevo.txt", "n"); },
       {},
       {"nuevo.txt"},
       {},
       true},
      {"a file the server no longer has: kept without --delete",
       [&] { escribeFichero(copia("viejo.txt"), "v"); },
       {},
       {},
       {},
       false},
      {"... removed with --delete", [] {}, {"--delete"}, {}, {"viejo.txt"}, true},
      {"a directory the server no longer has",
       [&] {
         fs::create_directories(copia("fuera/dentro"));
         escribeFichero(copia("fuera/dentro/f"), "f");
       },
       {"--delete"},
       {},
       {"fuera/", "fuera/dentro/", "fuera/dentro/f"},
       true},
      {"a file become a directory",
       [&] {
         fs::remove(s + "nuevo.txt");
         fs::create_directories(s + "nuevo.txt");
         escribeFichero(s + "nuevo.txt/x", "x");
       },
       {"--delete"},
       {"nuevo.txt/x"},
       {"nuevo.txt"},
       true},
      {"... and back",
       [&] {
         fs::remove_all(s + "nuevo.txt");
         escribeFichero(s + "nuevo.txt", "otra vez");
       },
       {"--delete"},
       {"nuevo.txt"},
       {"nuevo.txt/", "nuevo.txt/x"},
       true},
      {"excluded paths are neither fetched nor deleted",
       [&] {
         escribeFichero(s + "a.tmp", "t");
         escribeFichero(copia("b.tmp"), "t");
         fs::create_directories(s + "cache");
         escribeFichero(s + "cache/c", "c");
       },
       {"--delete", "--exclude", "*.tmp", "--exclude=cache/"},
       {},
       {},
       false},
      {"the first rule that matches decides",
       [] {},
       {"--delete", "--include", "a.tmp", "--exclude", "*.tmp", "--exclude", "cache/"},
       {"a.tmp"},
       {},
       false},
  };
  for (Caso& c : casos) {
    c.prepara();
    e = espeja(c.opciones);
    EXPECT_EQ(e.codigo, 0) << c.nombre << ": " << e.errores;
    EXPECT_EQ(e.traidos, c.traidos) << c.nombre;
    EXPECT_EQ(e.borrados, c.borrados) << c.nombre;
    if (c.igual) {
      EXPECT_EQ(arbol(copia()), arbol(raiz() + "sub")) << c.nombre;
    }
    EXPECT_EQ(e.cuenta["fetched"], std::to_string(c.traidos.size())) << c.nombre;
    EXPECT_EQ(e.cuenta["deleted"], std::to_string(c.borrados.size())) << c.nombre;
  }
  EXPECT_TRUE(fs::exists(copia("b.tmp"))) << "excluded: kept";
  EXPECT_FALSE(fs::exists(copia("cache")));
  EXPECT_EQ(parciales(copia()), std::vector<std::string>());
}

// --dry-run tells what a run would do and changes no byte, no time; a run in which a fetch
// fails deletes nothing.
TEST_F(BrondelEspejoTest, DryRunChangesNothingAndAFailedRunDeletesNothing) {
  ASSERT_EQ(espeja().codigo, 0);
  const std::string s = raiz() + "sub/";
  escribeFichero(s + "nuevo.txt", "n");
  escribeFichero(copia("viejo.txt"), "v");
  escribeFichero(copia("b.txt"), "otro");
  const auto antes = estado(copia());
  Espejado e = espeja({"--delete", "--dry-run"});
  EXPECT_EQ(e.codigo, 0) << e.errores;
  EXPECT_EQ(e.previstos, (std::set<std::string>{"nuevo.txt", "b.txt", "viejo.txt"}));
  EXPECT_EQ(estado(copia()), antes);

  // A name too long for a partial file beside it: that fetch fails locally, and so nothing
  // is deleted.
  const std::string largo(250, 'l');
  escribeFichero(s + largo, "x");
  e = espeja({"--delete"});
  EXPECT_EQ(e.codigo, 4) << e.errores;
  EXPECT_TRUE(e.borrados.empty());
  EXPECT_TRUE(fs::exists(copia("viejo.txt")));
  EXPECT_THAT(e.errores, HasSubstr("nothing deleted"));
  EXPECT_EQ(leeFichero(copia("nuevo.txt")), "n") << "the other fetches were made";
}

// A link inside the copy that leads out of it, under --delete: the link is removed, never
// what it leads to; the copy's top is never removed.
TEST_F(BrondelEspejoTest, DeleteNeverFollowsALinkOutOfTheCopy) {
  ASSERT_EQ(espeja().codigo, 0);
  fs::create_directories(dir.file("fuera"));
  escribeFichero(dir.file("fuera/tesoro"), "t");
  std::error_code ec;
  fs::create_directory_symlink(dir.file("fuera"), copia("enlace"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(dir.file("fuera/tesoro"), copia("b.txt.enlace"), ec);
  // A link where the server has a directory: replaced, not written through.
  fs::remove_all(copia("deep"));
  fs::create_directory_symlink(dir.file("fuera"), copia("deep"), ec);
  Espejado e = espeja({"--delete"});
  EXPECT_EQ(e.codigo, 0) << e.errores;
  EXPECT_EQ(e.borrados, (std::set<std::string>{"enlace", "b.txt.enlace", "deep"}));
  EXPECT_EQ(leeFichero(dir.file("fuera/tesoro")), "t");
  EXPECT_EQ(arbol(dir.file("fuera")), (std::map<std::string, std::string>{{"tesoro", "t"}}));
  igualQueRemoto();
  // The top itself, when the server's directory is empty.
  fs::remove_all(raiz() + "sub");
  fs::create_directories(raiz() + "sub");
  e = espeja({"--delete"});
  EXPECT_EQ(e.codigo, 0) << e.errores;
  EXPECT_TRUE(fs::is_directory(copia()));
  EXPECT_TRUE(arbol(copia()).empty());
}

// Names that differ only in case are two files where the file system tells them apart; where
// it does not, a name the server has in another case is never deleted as one it lacks.
TEST_F(BrondelEspejoTest, NamesThatDifferOnlyInCase) {
  escribeFichero(raiz() + "sub/B.txt", "B");
  ASSERT_EQ(espeja().codigo, 0);
  fs::create_directories(dir.file("caso"));
  escribeFichero(dir.file("caso/x"), "1");
  const bool distingue = !fs::exists(dir.file("caso/X"));
  if (distingue) {
    EXPECT_EQ(leeFichero(copia("B.txt")), "B");
    EXPECT_EQ(leeFichero(copia("b.txt")), "bb");
  }
  Espejado e = espeja({"--delete"});
  EXPECT_EQ(e.codigo, 0) << e.errores;
  EXPECT_TRUE(e.borrados.empty());
}

// A server without the listing's attributes: every file fetched, with a line that says so;
// --checksum refused with its reason.
TEST_F(BrondelEspejoTest, AServerWithoutAttributesGetsEveryFileFetchedAndNoChecksum) {
  ASSERT_EQ(espeja().codigo, 0);
  Espejado e = espeja({"--no-extensions"});
  EXPECT_EQ(e.codigo, 0) << e.errores;
  EXPECT_EQ(e.traidos, (std::set<std::string>{"b.txt", "deep/c.txt"}));
  EXPECT_THAT(e.errores, HasSubstr("every file is fetched"));
  e = espeja({"--no-extensions", "--checksum"});
  EXPECT_EQ(e.codigo, 4);
  EXPECT_THAT(e.errores, HasSubstr("--checksum needs a server"));
  EXPECT_TRUE(e.traidos.empty());
}

// --limit-rate paces get and mirror (their rate is measured in bench/, never here); a rate
// that is none, or below the least one, is a usage error.
TEST_F(BrondelEspejoTest, LimitRateIsTakenByGetAndMirrorAndABadOneRefused) {
  Resultado r = conClave({"get", "--limit-rate", "4M", "-u", "ana", host(), "bin.dat"});
  EXPECT_EQ(r.codigo, 0) << r.errores;
  EXPECT_EQ(leeFichero(enTrabajo("bin.dat")), binario());
  Espejado e = espeja({"--limit-rate", "10M"});
  EXPECT_EQ(e.codigo, 0) << e.errores;
  igualQueRemoto();
  for (const char* malo : {"3K", "abc", "0", "-5M", "10X", "1.5"}) {
    r = conClave({"get", "--limit-rate", malo, "-u", "ana", host(), "a.txt"});
    EXPECT_EQ(r.codigo, 1) << malo;
    EXPECT_THAT(r.errores, HasSubstr("--limit-rate")) << malo;
  }
}

// The command line of mirror: what it needs, told before anything is asked of the server.
TEST_F(BrondelEspejoTest, UsageErrorsAreToldWithoutConnecting) {
  struct Caso {
    std::vector<std::string> args;
    const char* dice;
  } casos[] = {
      {{"mirror", "-u", "ana", host()}, "remote"},
      {{"mirror", "-u", "ana", host(), "/"}, "name LOCAL"},
      {{"mirror", "-u", "ana", host(), "sub", "--exclude"}, "exclude"},
      {{"mirro", "-u", "ana", host(), "sub"}, "did you mean 'mirror'"},
  };
  for (const Caso& c : casos) {
    Resultado r = conClave(c.args);
    EXPECT_EQ(r.codigo, 1) << c.dice;
    EXPECT_THAT(r.errores, HasSubstr(c.dice)) << r.errores;
  }
  EXPECT_FALSE(fs::exists(copia()));
}
