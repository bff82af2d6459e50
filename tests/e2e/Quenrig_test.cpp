// The program Quenrig run as a process: usage, the one-shot client, and the server with a
// brondel.db made here, all on 127.0.0.1. Processes are started directly (ProcesoHijo, no
// shell), with standard input empty and output into files, on every platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrondelClient.h"
#include "BrondelManager.h"
#include "C_clave.h"
#include "C_proceso.h"
#include "Csock_cl.h"
#include "Csock_svThread.h"
#include "codigo_le.h"
#include "sistema_prueba.h"
#include "proceso.h"
#include "mardek_port.h"
#include "protocolo.h"
#include "servidor_guion.h"
#include "sql_prueba.h"
#include "testutil.h"

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

const int kEsperaMaxMs = 30000;   // bound of every wait for a process; never a measure

bool esperaQue(const std::function<bool()>& cond, int ms = kEsperaMaxMs) {
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Console lines of a run, without their CR LF; a last piece without CR LF is kept as it is.
std::vector<std::string> lineas(const std::string& salida) {
  std::vector<std::string> r;
  std::size_t ini = 0;
  while (ini < salida.size()) {
    std::size_t fin = salida.find("\r\n", ini);
    if (fin == std::string::npos) {
      r.push_back(salida.substr(ini));
      break;
    }
    r.push_back(salida.substr(ini, fin - ini));
    ini = fin + 2;
  }
  return r;
}

// The texts of the log lines of one tag; each line's time and tag column are checked on the
// way (the tag padded to 12 characters, or written whole, and one space).
std::vector<std::string> textos(const std::string& salida, const std::string& tag) {
  std::string campo = tag;
  if (campo.size() < 12) campo.resize(12, ' ');
  campo = "   " + campo + " ";
  std::vector<std::string> r;
  for (const std::string& l : lineas(salida)) {
    if (l.compare(19, campo.size(), campo) != 0) continue;
    EXPECT_TRUE(esHora(l.substr(0, 19))) << l;
    r.push_back(l.substr(19 + campo.size()));
  }
  return r;
}

// The server's start-up lines under _tmain from "Servidor activo" on: under Wine one line
// before it says that links below a root are not confined there.
std::vector<std::string> entradaServidor(std::vector<std::string> desdeActivo) {
  if (bajoWine())
    desdeActivo.insert(desdeActivo.begin(),
                       "Bajo Wine los enlaces simbolicos no quedan confinados a la raiz");
  return desdeActivo;
}

struct Resultado {
  int codigo;
  std::string salida;
  std::string errores;
};

// Runs Quenrig (or exe) in dir with the arguments and waits for it (ended after 120 s:
// code -1).
Resultado ejecuta(const std::string& dir, const std::vector<std::string>& args,
                  const std::string& exe = QUENRIG_EXE) {
  TempDir tmp;
  Resultado r;
  {
    ProcesoHijo p(exe, args, dir, tmp.file("out"), tmp.file("err"));
    r.codigo = p.espera(120000);
  }
  r.salida = leeFichero(tmp.file("out"));
  r.errores = leeFichero(tmp.file("err"));
  return r;
}

// Quenrig started in the background: its pid, output and, once it has ended, exit code.
class Fondo {
public:
  Fondo(const std::string& dir, const std::vector<std::string>& args)
      : proceso_(QUENRIG_EXE, args, dir, tmp_.file("out"), tmp_.file("err")) {}
  ~Fondo() { termina(); }

  long pid() const { return proceso_.pid(); }
  std::string salida() const { return leeFichero(tmp_.file("out")); }
  bool vivo() { return proceso_.vivo(); }
  // Waits for the end; the exit code, or -1 when it did not end within the bound.
  int espera() { return proceso_.espera(kEsperaMaxMs); }
  void termina() { proceso_.termina(); }
  bool pideParada() { return proceso_.pideParada(); }
  // Waits for a console line that ends in texto, while the process lives.
  bool esperaLinea(const std::string& texto) {
    auto esta = [&] {
      for (const std::string& l : lineas(salida()))
        if (l.size() >= texto.size() &&
            l.compare(l.size() - texto.size(), texto.size(), texto) == 0)
          return true;
      return false;
    };
    esperaQue([&] { return esta() || !vivo(); });
    return esta();
  }

private:
  TempDir tmp_;   // before the process, which writes into it
  ProcesoHijo proceso_;
};

// A port on 127.0.0.1 that nothing listens on now.
const char kTablas[] =
    "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
    "path_raid TEXT);"
    "CREATE TABLE conf_brondel(ip TEXT, port INTEGER);";

std::string usuario(const std::string& name, const std::string& clave, const std::string& raiz) {
  return "INSERT INTO clients_brondel VALUES(" + texto(name) + ", 1, 0, " + texto(clave) + ", " +
         texto(raiz) + ");";
}

std::string escucha(const std::string& ip, long puerto) {
  return "INSERT INTO conf_brondel VALUES(" + texto(ip) + ", " + std::to_string(puerto) + ");";
}

const std::vector<std::string> kUso = {
    // clang-format off
    "argumentos no validos", "arg1 -> ip", "arg2 -> puerto", "arg3 -> usuario", "arg4 -> key",
    "arg5 -> path orig", "arg6 -> path dst"};

}  // namespace

TEST(QuenrigTest, PrintsUsageForAnyOtherArgumentCount) {
  TempDir dir;
  // Standard output in text mode: Windows writes each line feed as CR LF.
  std::string uso, usoCrLf;
  for (const std::string& l : kUso) {
    uso += l + "\n";
    usoCrLf += l + "\r\n";
  }
  std::vector<std::vector<std::string>> casos = {{"--help"}, {"--version"}, {"-h"}};
  for (int n : {1, 2, 3, 4, 5, 7, 8}) {
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) args.push_back("a" + std::to_string(i));
    casos.push_back(args);
  }
  for (const std::vector<std::string>& args : casos) {
    const std::string nombre = std::to_string(args.size()) + " arguments, " + args[0];
    Resultado r = ejecuta(dir.path(), args);
    EXPECT_EQ(r.codigo, 0) << nombre;
    // The usage lines first, as they stand; then, in English, what the program is and
    // where its manual is.
    const std::string& lineas = r.salida.find('\r') == std::string::npos ? uso : usoCrLf;
    ASSERT_EQ(r.salida.substr(0, lineas.size()), lineas) << nombre;
    const std::string resto = r.salida.substr(lineas.size());
    EXPECT_THAT(resto, HasSubstr("Quenrig is the file server of Brondel")) << nombre;
    EXPECT_THAT(resto, HasSubstr("man Quenrig")) << nombre;
    EXPECT_EQ(r.errores, "") << nombre;
  }
  EXPECT_FALSE(existeFichero(dir.file("brondel.db")));
}

TEST(QuenrigTest, ClientReportsAServerItCannotReach) {
  TempDir dir;
  int libre = puertoLibre();
  ASSERT_GT(libre, 0);
  struct Caso {
    std::string puerto;
    std::string linea;
  };
  const Caso casos[] = {
      {std::to_string(libre), "Error al conectar a: 127.0.0.1:" + std::to_string(libre)},
      {"puerto", "Error al conectar a: 127.0.0.1:0"},   // not a number: atoi gives 0
      {"70000", "Error al conectar a: 127.0.0.1:70000"},
  };
  for (const Caso& c : casos) {
    Resultado r =
        ejecuta(dir.path(), {"127.0.0.1", c.puerto, "ana", "clave", "a.txt", dir.file("a.txt")});
    EXPECT_EQ(r.codigo, 2) << c.puerto;
    EXPECT_THAT(textos(r.salida, "PideFile"), ElementsAre(c.linea)) << c.puerto;
    EXPECT_EQ(lineas(r.salida).size(), 1u) << r.salida;
    EXPECT_FALSE(existeFichero(dir.file("a.txt"))) << c.puerto;
  }
}

TEST(QuenrigTest, ClientRefusesArgumentsLongerThanTheirBuffers) {
  TempDir dir;
  int libre = puertoLibre();
  ASSERT_GT(libre, 0);
  struct Caso {
    int indice;   // 0 ip, 2 user, 3 key, 4 source, 5 destination
    std::size_t largo;
    const char* linea;   // empty: accepted, so the run goes on to connect
  };
  const Caso casos[] = {
      {0, 256, "Argumento demasiado largo: ip (maximo 255 caracteres)"},
      {2, 32, "Argumento demasiado largo: usuario (maximo 31 caracteres)"},
      {3, 32, "Argumento demasiado largo: key (maximo 31 caracteres)"},
      {4, 256, "Argumento demasiado largo: path orig (maximo 255 caracteres)"},
      {5, 256, "Argumento demasiado largo: path dst (maximo 255 caracteres)"},
      {5, 4000, "Argumento demasiado largo: path dst (maximo 255 caracteres)"},
      {2, 31, ""},
      {3, 31, ""},
      {4, 255, ""},
      {5, 255, ""},
  };
  for (const Caso& c : casos) {
    std::vector<std::string> args = {"127.0.0.1", std::to_string(libre), "ana", "clave",
                                     "a.txt", "b.txt"};
    args[c.indice] = std::string(c.largo, 'x');
    Resultado r = ejecuta(dir.path(), args);
    std::vector<std::string> log = textos(r.salida, "PideFile");
    ASSERT_EQ(log.size(), 1u) << c.indice << "/" << c.largo << "\n" << r.salida;
    if (*c.linea) {
      EXPECT_EQ(r.codigo, 7) << c.indice << "/" << c.largo;
      EXPECT_EQ(log[0], c.linea) << c.indice << "/" << c.largo;
    } else {
      EXPECT_EQ(r.codigo, 2) << c.indice << "/" << c.largo;
      EXPECT_THAT(log[0], HasSubstr("Error al conectar a: ")) << c.indice << "/" << c.largo;
    }
  }
}

namespace {

// Answers the probe, then keeps the login package and holds the connection until let go.
class Retenedor : public Cescucha_sock_sv {
public:
  class Proceso : public Cproceso_cliente {
  public:
    explicit Proceso(Retenedor* r) : r_(r) {}
    void run() override {
      if (!recibe()) return;
      char ok[4];
      ponLeI32(ok, RESP_OK);
      sock->envia_package(ok, 4, 0);
      if (!recibe()) return;
      std::unique_lock<std::mutex> l(r_->m);
      r_->login.assign(sock->buf(), static_cast<std::size_t>(sock->len()));
      r_->cv.notify_all();
      r_->cv.wait_for(l, std::chrono::milliseconds(kEsperaMaxMs), [&] { return r_->suelta; });
    }

  private:
    bool recibe() {
      for (int i = 0; i < 100; ++i)
        if (sock->recibe_package(0)) return true;
      return false;
    }
    Retenedor* r_;
  };

  Cproceso_cliente* crea_proceso(int*) override { return new Proceso(this); }

  std::mutex m;
  std::condition_variable cv;
  std::string login;
  bool suelta = false;
  // clang-format on
};

}   // namespace

// A client ended from outside in the middle of a stream leaves the old destination as it
// was and its data in a temporary file beside it.
TEST(QuenrigTest, ClientEndedMidStreamLeavesOnlyATemporaryFile) {
  std::atomic<bool> enviado{false};
  ServidorGuion srv([&enviado](Csock_cl* s) {
    while (esperaPaquete(s, kEsperaMaxMs)) {
      if (!enviaPaquete(s, paqueteInt(RESP_OK))) return;
      if (leeLeI32(s->buf()) != ID_PIDE_FILE) continue;
      std::string tam(8, '\0');
      tam[2] = 0x10;   // 1 MiB, little-endian
      enviaPaquete(s, "S" + tam);
      enviado = enviaPaquete(s, "D" + std::string(2 * kBloque, 'x'));
      // and then nothing more, until the client is gone
    }
  });
  ASSERT_TRUE(srv.arranca());
  TempDir cli;
  const std::string destino = cli.file("destino.bin");
  escribeFichero(destino, "lo que habia");
  auto parciales = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(cli.path()))) {
      const std::string nombre = e.path().filename().u8string();
      if (nombre.size() > 8 && nombre.compare(nombre.size() - 8, 8, ".parcial") == 0) ++n;
    }
    return n;
  };
  Fondo cliente(cli.path(),
                {"127.0.0.1", std::to_string(srv.puerto()), "ana", "clave", "f.bin", destino});
  EXPECT_TRUE(esperaQue([&] { return enviado.load(); }));
  cliente.termina();
  EXPECT_EQ(leeFichero(destino), "lo que habia");
  EXPECT_EQ(parciales(), 1);
}

TEST(QuenrigTest, ClientTakesTheKeyOutOfTheProcessList) {
  Retenedor retenedor;
  Csock_svThread servidor;
  servidor.escucha = &retenedor;
  struct Suelta {
    Retenedor& r;
    ~Suelta() {
      std::lock_guard<std::mutex> l(r.m);
      r.suelta = true;
      r.cv.notify_all();
    }
  } suelta{retenedor};
  ASSERT_TRUE(servidor.liseningThread(0, "127.0.0.1", 1, 41));
  TempDir dir;
  Fondo cliente(dir.path(), {"127.0.0.1", std::to_string(servidor.puerto()), "ana",
                             "clave-muy-secreta", "a.txt", "b.txt"});
  ASSERT_GT(cliente.pid(), 0);
  std::string cmdline;
  bool leida = false;
  {
    std::unique_lock<std::mutex> l(retenedor.m);
    ASSERT_TRUE(retenedor.cv.wait_for(l, std::chrono::milliseconds(kEsperaMaxMs), [&] {
      return !retenedor.login.empty();
    })) << cliente.salida();
    // The client is waiting for the login's answer now, key already sent.
    leida = lineaDeOrdenes(cliente.pid(), &cmdline);
  }
  if (!leida) {
    GTEST_SKIP() << "the command line of another process cannot be read here";
  }
  ASSERT_EQ(retenedor.login.size(), static_cast<std::size_t>(kLenPresenta));
  EXPECT_STREQ(retenedor.login.c_str() + 4 + offsetof(DataUser, clave), "clave-muy-secreta");
  EXPECT_THAT(cmdline, HasSubstr(std::string("ana\0", 4)));
  EXPECT_THAT(cmdline, HasSubstr("b.txt"));
  EXPECT_THAT(cmdline, Not(HasSubstr("clave")));
  {
    std::lock_guard<std::mutex> l(retenedor.m);
    retenedor.suelta = true;
    retenedor.cv.notify_all();
  }
  EXPECT_EQ(cliente.espera(), 3);
  EXPECT_THAT(textos(cliente.salida(), "PideFile"), ElementsAre("Error al presentarse a: ana"));
}

namespace {

// A server directory: brondel.db with two users and the listen address, and a file tree.
class QuenrigServidorTest : public ::testing::Test {
protected:
  void SetUp() override {
    puerto_ = puertoLibre();
    ASSERT_GT(puerto_, 0);
    raiz_ = srv_.file("raiz/");
    std::filesystem::create_directories(std::filesystem::u8path(raiz_ + "sub"));
    std::filesystem::create_directories(std::filesystem::u8path(srv_.file("fuera")));
    datos_ = bytesAzar(3 * kBloque + 12345, 7);
    escribeFichero(raiz_ + "sub/datos.bin", datos_);
    escribeFichero(raiz_ + "vacio.txt", "");
    escribeFichero(raiz_ + "leeme.txt", "hola %s %n\r\n");
    escribeFichero(srv_.file("fuera/secreto.txt"), "no");
    sql(srv_.file("brondel.db"), kTablas + usuario("ana", "clave-ana", raiz_) +
                                     usuario("luis", "otra", raiz_ + "sub/") +
                                     escucha("127.0.0.1", puerto_));
    servidor_.reset(new Fondo(srv_.path(), {}));
    ASSERT_TRUE(servidor_->esperaLinea("Servidor activo")) << servidor_->salida();
  }
  void TearDown() override {
    if (servidor_) servidor_->termina();
  }

  Resultado descarga(const std::string& user, const std::string& key, const std::string& origen,
                     const std::string& destino) {
    return ejecuta(cli_.path(), {"127.0.0.1", std::to_string(puerto_), user, key, origen, destino});
  }

  TempDir srv_;
  TempDir cli_;
  std::string raiz_;
  std::string datos_;
  int puerto_ = -1;
  std::unique_ptr<Fondo> servidor_;
};

}   // namespace

TEST_F(QuenrigServidorTest, ServesFilesToTheOneShotClient) {
  struct Caso {
    std::string user, key, origen;
    std::string esperado;
  };
  const Caso casos[] = {
      // clang-format off
      {"ana", "clave-ana", "sub/datos.bin", datos_},
      {"ana", "clave-ana", "sub\\datos.bin", datos_},
      {"ana", "clave-ana", "vacio.txt", ""},
      {"ana", "clave-ana", "leeme.txt", "hola %s %n\r\n"},
      {"luis", "otra", "datos.bin", datos_},
      // clang-format on
  };
  int n = 0;
  for (const Caso& c : casos) {
    std::string destino = cli_.file("copia" + std::to_string(n++));
    Resultado r = descarga(c.user, c.key, c.origen, destino);
    EXPECT_EQ(r.codigo, 0) << c.origen << "\n" << r.salida;
    EXPECT_THAT(textos(r.salida, "PideFile"), ElementsAre("final Feliz")) << c.origen;
    EXPECT_EQ(lineas(r.salida).size(), 1u) << r.salida;
    EXPECT_EQ(r.errores, "") << c.origen;
    ASSERT_TRUE(existeFichero(destino)) << c.origen;
    EXPECT_TRUE(leeFichero(destino) == c.esperado) << c.origen;
  }
  // A relative destination lands in the client's working directory.
  Resultado r = descarga("ana", "clave-ana", "leeme.txt", "relativa.txt");
  EXPECT_EQ(r.codigo, 0) << r.salida;
  EXPECT_EQ(leeFichero(cli_.file("relativa.txt")), "hola %s %n\r\n");
  // Arguments are UTF-8, whatever the system's code page.
  const std::string nombre = "copia \xc3\xb1 \xe6\x97\xa5\xe6\x9c\xac.txt";
  r = descarga("ana", "clave-ana", "leeme.txt", cli_.file(nombre));
  EXPECT_EQ(r.codigo, 0) << r.salida;
  EXPECT_EQ(leeFichero(cli_.file(nombre)), "hola %s %n\r\n");

  EXPECT_THAT(textos(servidor_->salida(), "_tmain"),
              ElementsAreArray(entradaServidor({"Servidor activo"})));
  EXPECT_THAT(textos(servidor_->salida(), "ProcClient"), Contains("Presentado usuario luis"));
  EXPECT_TRUE(servidor_->vivo());
}

TEST_F(QuenrigServidorTest, ClientStopsAtTheFirstStepThatFailsWithItsExitCode) {
  escribeFichero(cli_.file("previo.txt"), "previo");
  struct Caso {
    std::string user, key, origen;
    int codigo;
    std::string linea;
  };
  // A destination that is there before a failed run is there after it, as it was.
  std::string destino = cli_.file("destino.bin");
  escribeFichero(destino, "lo que habia");
  const Caso casos[] = {
      // clang-format off
      {"ana", "clave-mala", "sub/datos.bin", 3, "Error al presentarse a: ana"},
      {"ana", "", "sub/datos.bin", 3, "Error al presentarse a: ana"},
      {"nadie", "clave-ana", "sub/datos.bin", 3, "Error al presentarse a: nadie"},
      {"ana\r\nfalso", "clave-ana", "sub/datos.bin", 3, "Error al presentarse a: ana\\r\\nfalso"},
      {"luis", "clave-ana", "sub/datos.bin", 3, "Error al presentarse a: luis"},
      {"ana", "clave-ana", "falta.bin", 4, "Error al descargar falta.bin en " + destino},
      {"ana", "clave-ana", "sub", 4, "Error al descargar sub en " + destino},
      {"ana", "clave-ana", "../fuera/secreto.txt", 4,
       "Error al descargar ../fuera/secreto.txt en " + destino},
      {"luis", "otra", "../leeme.txt", 4, "Error al descargar ../leeme.txt en " + destino},
      // clang-format on
  };
  for (const Caso& c : casos) {
    Resultado r = descarga(c.user, c.key, c.origen, destino);
    EXPECT_EQ(r.codigo, c.codigo) << c.user << " " << c.origen << "\n" << r.salida;
    EXPECT_THAT(textos(r.salida, "PideFile"), ElementsAre(c.linea)) << c.user << " " << c.origen;
    EXPECT_EQ(lineas(r.salida).size(), 1u) << r.salida;
    EXPECT_EQ(leeFichero(destino), "lo que habia") << c.origen;
    std::size_t n = 0;
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::u8path(cli_.path()))) {
      (void)e;
      ++n;
    }
    EXPECT_EQ(n, 2u) << c.origen;   // destino.bin and previo.txt: no temporary file left
  }
  // A login that fails opens no destination file.
  Resultado r = descarga("ana", "mala", "leeme.txt", cli_.file("previo.txt"));
  EXPECT_EQ(r.codigo, 3);
  EXPECT_EQ(leeFichero(cli_.file("previo.txt")), "previo");
  // The server goes on serving after all of these.
  r = descarga("ana", "clave-ana", "leeme.txt", destino);
  EXPECT_EQ(r.codigo, 0) << r.salida;
  EXPECT_TRUE(servidor_->vivo());
}

// The limits of conf_brondel's optional columns reach the running server.
TEST(QuenrigTest, ServerTakesItsLimitsFromTheDatabase) {
  TempDir srv;
  const int puerto = puertoLibre();
  ASSERT_GT(puerto, 0);
  sql(srv.file("brondel.db"),
      "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
      "path_raid TEXT);"
      "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, max_por_direccion INTEGER, "
      "plazo_presentacion INTEGER);"
      "INSERT INTO conf_brondel VALUES('127.0.0.1', " +
          std::to_string(puerto) + ", 2, 1);");
  Fondo servidor(srv.path(), {});
  ASSERT_TRUE(servidor.esperaLinea("Servidor activo")) << servidor.salida();
  Csock_cl a;
  Csock_cl b;
  ASSERT_EQ(0, a.conectar("127.0.0.1", puerto));
  ASSERT_TRUE(enviaPaquete(&a, paqueteInt(ID_OK)));
  ASSERT_TRUE(esperaPaquete(&a, 20000));
  ASSERT_EQ(0, b.conectar("127.0.0.1", puerto));
  ASSERT_TRUE(enviaPaquete(&b, paqueteInt(ID_OK)));
  ASSERT_TRUE(esperaPaquete(&b, 20000));
  // A third from the same address is closed at once.
  Csock_cl c;
  ASSERT_EQ(0, c.conectar("127.0.0.1", puerto));
  enviaPaquete(&c, paqueteInt(ID_OK));   // may fail already: nobody answers it either way
  EXPECT_FALSE(esperaPaquete(&c, 20000));
  EXPECT_TRUE(servidor.esperaLinea("Conexion rechazada de 127.0.0.1: limite de 2 por direccion"))
      << servidor.salida();
  // The two that never log in are ended at the deadline of one second.
  EXPECT_FALSE(esperaPaquete(&a, 30000));
  EXPECT_TRUE(a.roto());
  EXPECT_TRUE(servidor.esperaLinea("Sobrepasado plazo de presentacion")) << servidor.salida();
  EXPECT_TRUE(servidor.vivo());
}

TEST(QuenrigTest, ServerWithoutAUsableListenAddressEnds) {
  int libre = puertoLibre();
  ASSERT_GT(libre, 0);
  Csock_svThread ocupante;
  ASSERT_TRUE(ocupante.liseningThread(0, "127.0.0.1", 1, 41));
  std::string ocupado = std::to_string(ocupante.puerto());
  struct Caso {
    const char* nombre;
    std::string sql;     // "-": no brondel.db at all
    std::string linea;   // the one line of the entry; empty: any
  };
  const Caso casos[] = {
      // clang-format off
      {"no database", "-", "Sin direccion de escucha en brondel.db"},
      {"no conf table",
       "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
       "path_raid TEXT);",
       "Sin direccion de escucha en brondel.db"},
      {"no conf row", kTablas, ""},
      {"empty address", std::string(kTablas) + escucha("", libre),
       "Direccion de escucha vacia en brondel.db"},
      {"port zero", std::string(kTablas) + escucha("127.0.0.1", 0),
       "Puerto de escucha no valido en brondel.db: 0"},
      {"port too big", std::string(kTablas) + escucha("127.0.0.1", 65536),
       "Puerto de escucha no valido en brondel.db: 65536"},
      {"negative port", std::string(kTablas) + escucha("127.0.0.1", -5),
       "Puerto de escucha no valido en brondel.db: -5"},
      {"port in use", std::string(kTablas) + escucha("127.0.0.1", ocupante.puerto()),
       "Error al escuchar en: 127.0.0.1:" + ocupado},
      {"foreign address", std::string(kTablas) + escucha("192.0.2.1", libre),
       "Error al escuchar en: 192.0.2.1:" + std::to_string(libre)},
      // clang-format on
  };
  for (const Caso& c : casos) {
    TempDir dir;
    if (c.sql != "-") sql(dir.file("brondel.db"), c.sql);
    Resultado r = ejecuta(dir.path(), {});
    EXPECT_EQ(r.codigo, 6) << c.nombre << "\n" << r.salida;
    std::vector<std::string> entrada = textos(r.salida, "_tmain");
    ASSERT_EQ(entrada.size(), 1u) << c.nombre << "\n" << r.salida;
    if (!c.linea.empty()) {
      EXPECT_EQ(entrada[0], c.linea) << c.nombre;
    }
    EXPECT_THAT(r.salida, Not(HasSubstr("Servidor activo"))) << c.nombre;
    EXPECT_EQ(existeFichero(dir.file("brondel.db")), c.sql != "-") << c.nombre;
  }
}

TEST(QuenrigTest, ServerSetUpForPostgresqlThatItCannotUseDoesNotStart) {
  const int libre = puertoLibre();
  ASSERT_GT(libre, 0);
  const std::string sinPg = "Servidor sin PostgreSQL: no puede leer los usuarios de usuarios_pg";
  struct Caso {
    const char* nombre;
    std::string exe;
    std::string conexion;
    std::string linea;
  };
  const Caso casos[] = {
      // clang-format off
      {"built without libpq", QUENRIG_SINPG_EXE,
       "host=127.0.0.1 dbname=brondel user=quenrig", sinPg},
      {"password in the string", QUENRIG_EXE, "host=127.0.0.1 dbname=brondel password=secreto1",
       BRONDEL_HAY_PG ? "usuarios_pg no valido en brondel.db: la cadena de conexion lleva una "
                        "contrasena: va en un passfile" : sinPg},
      {"not a connection string", QUENRIG_EXE, "secreto1",
       BRONDEL_HAY_PG ? "usuarios_pg no valido en brondel.db: cadena de conexion no valida"
                      : sinPg},
      // clang-format on
  };
  for (const Caso& c : casos) {
    TempDir dir;
    sql(dir.file("brondel.db"),
        std::string(kTablas) + "ALTER TABLE conf_brondel ADD COLUMN usuarios_pg TEXT;" +
            "INSERT INTO conf_brondel VALUES('127.0.0.1', " + std::to_string(libre) + ", " +
            texto(c.conexion) + ");" + usuario("ana", "clave-ana", dir.path() + "/"));
    Resultado r = ejecuta(dir.path(), {}, c.exe);
    EXPECT_EQ(r.codigo, 6) << c.nombre << "\n" << r.salida;
    EXPECT_THAT(textos(r.salida, "_tmain"), ElementsAre(c.linea)) << c.nombre << "\n" << r.salida;
    EXPECT_THAT(r.salida, Not(HasSubstr("Servidor activo"))) << c.nombre;
    EXPECT_THAT(r.salida + r.errores, Not(HasSubstr("secreto1"))) << c.nombre;
  }
  // Without the setting (NULL) the same build serves brondel.db's users.
  TempDir dir;
  sql(dir.file("brondel.db"),
      std::string(kTablas) + "ALTER TABLE conf_brondel ADD COLUMN usuarios_pg TEXT;" +
          "INSERT INTO conf_brondel VALUES('127.0.0.1', " + std::to_string(libre) + ", NULL);");
  TempDir tmp;
  ProcesoHijo p(QUENRIG_SINPG_EXE, {}, dir.path(), tmp.file("out"), tmp.file("err"));
  EXPECT_TRUE(esperaQue([&] {
    return leeFichero(tmp.file("out")).find("Servidor activo") != std::string::npos || !p.vivo();
  }));
  EXPECT_THAT(leeFichero(tmp.file("out")), HasSubstr("Servidor activo"));
  p.termina();
}

namespace {

// Holds a download in flight: its first cancelTransfer, asked once the stream runs, waits
// until the test lets it go.
class Retencion : public BrondelClientLisener {
public:
  bool cancelTransfer() override {
    std::unique_lock<std::mutex> l(m_);
    enCurso_ = true;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::milliseconds(kEsperaMaxMs), [&] { return suelta_; });
    return false;
  }
  bool esperaEnCurso() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(kEsperaMaxMs), [&] { return enCurso_; });
  }
  void suelta() {
    std::lock_guard<std::mutex> l(m_);
    suelta_ = true;
    cv_.notify_all();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool enCurso_ = false;
  bool suelta_ = false;
};

// A file of n bytes, sparse where the system allows, with marks at its start, middle and end.
void creaDisperso(const std::string& path, std::int64_t n) {
  std::ofstream f(std::filesystem::u8path(path), std::ios::binary);
  for (std::int64_t pos : {std::int64_t(0), n / 2, n - 5}) {
    f.seekp(pos);
    f.write("marca", 5);
  }
}

bool mismosBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(std::filesystem::u8path(a), std::ios::binary);
  std::ifstream fb(std::filesystem::u8path(b), std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
      return false;
  }
  return fa.eof() && fb.eof();
}

// A server stopped by signals while one download of a large file is held in flight.
class QuenrigParadaTest : public QuenrigServidorTest {
protected:
  static const std::int64_t kGrande = std::int64_t(64) << 20;

  void SetUp() override {
    QuenrigServidorTest::SetUp();
    if (HasFatalFailure()) return;
    creaDisperso(raiz_ + "grande.bin", kGrande);
    cliente_ = std::thread([this] {
      BrondelClient c;
      c.setLisener(&retencion_);
      bool ok = c.conecta("127.0.0.1", puerto_) && c.Presenta("ana", "clave-ana") &&
                c.DescargaFile("grande.bin", cli_.file("grande.bin").c_str());
      resultado_ = ok ? 1 : 0;
    });
    ASSERT_TRUE(retencion_.esperaEnCurso()) << servidor_->salida();
  }
  void TearDown() override {
    retencion_.suelta();
    if (cliente_.joinable()) cliente_.join();
    QuenrigServidorTest::TearDown();
  }
  // Sends a stop request; the caller skips when it cannot be sent here.
  bool pideParada() { return servidor_->pideParada(); }
  // Waits until the server refuses new connections.
  bool noAcepta() {
    return esperaQue([&] {
      BrondelClient otro;
      return !otro.conecta("127.0.0.1", puerto_);
    });
  }
  int terminaCliente() {
    retencion_.suelta();
    cliente_.join();
    return resultado_;
  }

  Retencion retencion_;
  std::thread cliente_;
  std::atomic<int> resultado_{-1};
};

const char kSinParada[] = "a stop request cannot be sent to another process's console here";

}   // namespace

TEST_F(QuenrigParadaTest, SigtermStopsAcceptingLetsTheDownloadFinishAndEndsWithZero) {
  if (!pideParada()) GTEST_SKIP() << kSinParada;
  EXPECT_TRUE(noAcepta());
  EXPECT_EQ(terminaCliente(), 1);
  EXPECT_EQ(servidor_->espera(), 0) << servidor_->salida();
  EXPECT_TRUE(mismosBytes(raiz_ + "grande.bin", cli_.file("grande.bin")));
  std::string salida = servidor_->salida();
  EXPECT_THAT(textos(salida, "_tmain"),
              ElementsAreArray(entradaServidor({"Servidor activo", "Servidor detenido"})));
  EXPECT_THAT(lineas(salida).back(), EndsWith("_tmain       Servidor detenido"));
  EXPECT_THAT(textos(salida, "ProcClient"), Contains("Descarga archivo Exitosa"));
  EXPECT_THAT(salida, Not(HasSubstr("Cortadas")));
}

TEST_F(QuenrigParadaTest, ASecondSigtermEndsTheServerAtOnce) {
  if (!pideParada()) GTEST_SKIP() << kSinParada;
  ASSERT_TRUE(noAcepta());   // the first request has been taken
  ASSERT_TRUE(pideParada());
  // The download is still held: only the second request can have ended the server.
  EXPECT_EQ(servidor_->espera(), 128 + SIGTERM) << servidor_->salida();
  EXPECT_EQ(terminaCliente(), 0);
  EXPECT_THAT(textos(servidor_->salida(), "_tmain"),
              ElementsAreArray(entradaServidor({"Servidor activo"})));
}

namespace {

// Made on Linux (Python's hashlib) for the key "Secreta1": a Windows server checks the same.
const char kHashSecreta1[] =
    "$pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw$/fj0J1tn+P2svhA5Kg0DQoZ5g4/xve6nUELYi5nvXso";

int cuenta(const std::vector<std::string>& l, const std::string& s) {
  return static_cast<int>(std::count(l.begin(), l.end(), s));
}

int contiene(const std::vector<std::string>& l, const std::string& s) {
  int n = 0;
  for (const std::string& x : l) n += x.find(s) != std::string::npos ? 1 : 0;
  return n;
}

}   // namespace

TEST(QuenrigTest, KeysStoredAsHashesAndAsGivenLogIn) {
  TempDir srv;
  TempDir cli;
  const int puerto = puertoLibre();
  ASSERT_GT(puerto, 0);
  const std::string raiz = srv.file("raiz/");
  std::filesystem::create_directories(std::filesystem::u8path(raiz));
  escribeFichero(raiz + "f.txt", "contenido");
  // Hashes as dear as a login may check, and one round dearer.
  char tope[C_clave::kLenHash];
  char cara[C_clave::kLenHash];
  ASSERT_TRUE(
      C_clave::calcula("Secreta1", 8, C_clave::kMaxIteracionesPresentacion, tope, sizeof tope));
  ASSERT_TRUE(
      C_clave::calcula("Secreta1", 8, C_clave::kMaxIteracionesPresentacion + 1, cara, sizeof cara));
  // clave_hash as the admin tool adds it; clave holds a value nobody knows.
  sql(srv.file("brondel.db"),
      std::string(kTablas) + usuario("vieja", "dada", raiz) +
          usuario("hash", "x9!unguessable", raiz) + usuario("tope", "x", raiz) +
          usuario("cara", "x", raiz) + "ALTER TABLE clients_brondel ADD COLUMN clave_hash TEXT;" +
          "UPDATE clients_brondel SET clave_hash = " + texto(kHashSecreta1) +
          " WHERE name = 'hash';" + "UPDATE clients_brondel SET clave_hash = " + texto(tope) +
          " WHERE name = 'tope';" + "UPDATE clients_brondel SET clave_hash = " + texto(cara) +
          " WHERE name = 'cara';" + escucha("127.0.0.1", puerto));
  Fondo servidor(srv.path(), {});
  ASSERT_TRUE(servidor.esperaLinea("Servidor activo")) << servidor.salida();
  struct Caso {
    const char* user;
    const char* key;
    int codigo;
    const char* linea;
  };
  const Caso casos[] = {
      // clang-format off
      {"hash", "Secreta1", 0, "Presentado usuario hash"},
      {"hash", "Secreta2", 3, "Clave erronea para usuario hash"},
      {"hash", "x9!unguessable", 3, "Clave erronea para usuario hash"},
      {"hash", kHashSecreta1 + 0, 7, nullptr},   // longer than the key field: refused here
      {"vieja", "dada", 0, "Presentado usuario vieja"},
      {"vieja", "Dada", 3, "Clave erronea para usuario vieja"},
      {"tope", "Secreta1", 0, "Presentado usuario tope"},
      {"cara", "Secreta1", 3, "Hash de clave con demasiadas iteraciones para usuario cara"},
      {"cara", "Secreta2", 3, "Error al pillar datos de usuario: cara"},
      // clang-format on
  };
  int n = 0;
  for (const Caso& c : casos) {
    const std::string destino = cli.file("copia" + std::to_string(n++));
    Resultado r =
        ejecuta(cli.path(), {"127.0.0.1", std::to_string(puerto), c.user, c.key, "f.txt", destino});
    EXPECT_EQ(r.codigo, c.codigo) << c.user << " " << c.key << "\n" << r.salida;
    EXPECT_EQ(leeFichero(destino), c.codigo == 0 ? "contenido" : "") << c.user << " " << c.key;
    if (c.linea) {
      EXPECT_TRUE(esperaQue([&] {
        return cuenta(textos(servidor.salida(), "ProcClient"), c.linea) >= 1;
      })) << c.linea;
    }
  }
  const std::vector<std::string> l = textos(servidor.salida(), "ProcClient");
  EXPECT_EQ(cuenta(l, "Presentado usuario hash"), 1);
  EXPECT_EQ(cuenta(l, "Clave erronea para usuario hash"), 2);
  EXPECT_EQ(contiene(lineas(servidor.salida()), "Secreta"), 0) << "no key in the log";
  EXPECT_EQ(contiene(l, "Raiz inaccesible"), 0);
  EXPECT_TRUE(servidor.vivo());
}

TEST(QuenrigTest, ServerSaysWhatIsWrongWithItsFiles) {
  struct Caso {
    const char* nombre;
    bool directorio;   // brondel.db a directory
    bool privada;      // mode 600 (else 644)
  };
  const Caso casos[] = {
      {"private database", false, true},
      {"database others can read", false, false},
      {"database a directory", true, true},
  };
  for (const Caso& c : casos) {
    TempDir srv;
    TempDir cli;
    const int puerto = puertoLibre();
    ASSERT_GT(puerto, 0);
    const std::string db = srv.file("brondel.db");
    const std::string raiz = srv.file("raiz/");
    const std::string falta = srv.file("no-existe/");
    std::filesystem::create_directories(std::filesystem::u8path(raiz));
    escribeFichero(raiz + "f.txt", "contenido");
    if (c.directorio) {
      std::filesystem::create_directory(std::filesystem::u8path(db));
    } else {
      sql(db, std::string(kTablas) + usuario("ana", "k1", raiz) + usuario("eva", "k2", falta) +
                  escucha("127.0.0.1", puerto));
      std::filesystem::permissions(
          std::filesystem::u8path(db),
          c.privada ? std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
                    : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                          std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    }
    if (c.directorio) {
      Resultado r = ejecuta(srv.path(), {});
      EXPECT_EQ(r.codigo, 6) << c.nombre << "\n" << r.salida;
      EXPECT_THAT(textos(r.salida, "BrondelFiller"),
                  ElementsAre("Error al arbrir db: brondel.db", "Error al inicializar db"))
          << r.salida;
      EXPECT_THAT(textos(r.salida, "_tmain"),
                  ElementsAre("Sin direccion de escucha en brondel.db"));
      EXPECT_EQ(lineas(r.salida).size(), 3u) << r.salida;
      continue;
    }
    Fondo servidor(srv.path(), {});
    ASSERT_TRUE(servidor.esperaLinea("Servidor activo")) << c.nombre << "\n" << servidor.salida();
    // A missing root: the login stands, the request is refused, one line names the user.
    Resultado r = ejecuta(cli.path(), {"127.0.0.1", std::to_string(puerto), "eva", "k2", "f.txt",
                                       cli.file("copia-eva")});
    EXPECT_EQ(r.codigo, 4) << c.nombre << "\n" << r.salida;
    r = ejecuta(cli.path(),
                {"127.0.0.1", std::to_string(puerto), "ana", "k1", "f.txt", cli.file("copia-ana")});
    EXPECT_EQ(r.codigo, 0) << c.nombre << "\n" << r.salida;
    ASSERT_TRUE(esperaQue([&] {
      return cuenta(textos(servidor.salida(), "ProcClient"), "Presentado usuario ana") == 1;
    }));
    const std::vector<std::string> l = textos(servidor.salida(), "ProcClient");
    EXPECT_EQ(cuenta(l, "Presentado usuario eva"), 1) << c.nombre;
    EXPECT_EQ(cuenta(l, "Raiz inaccesible para usuario eva: " + falta), 1) << servidor.salida();
    EXPECT_EQ(contiene(l, "Raiz inaccesible"), 1) << c.nombre;
    // The access list decides on Windows; POSIX reads the mode bits.
    const std::vector<std::string> f = textos(servidor.salida(), "BrondelFiller");
    if (!kNombresWindows) {
      EXPECT_EQ(
          f, c.privada
                 ? std::vector<std::string>{}
                 : std::vector<std::string>{"Base de datos legible por otros usuarios: brondel.db"})
          << c.nombre;
    }
    EXPECT_EQ(contiene(f, "reabierta"), 0) << c.nombre;
    EXPECT_THAT(textos(servidor.salida(), "_tmain"),
                ElementsAreArray(entradaServidor({"Servidor activo"})))
        << c.nombre;
  }
}

namespace {

// A server behind a balancer on 127.0.0.1 (conf_brondel's proxies_confiables), at most two
// connections per client address; the test plays the balancer, writing each connection's
// PROXY header itself.
class QuenrigBalanceadorTest : public ::testing::Test {
protected:
  void SetUp() override {
    puerto_ = puertoLibre();
    ASSERT_GT(puerto_, 0);
    std::filesystem::create_directories(std::filesystem::u8path(srv_.file("raiz")));
    sql(srv_.file("brondel.db"),
        "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT, "
        "path_raid TEXT);"
        "CREATE TABLE conf_brondel(ip TEXT, port INTEGER, max_por_direccion INTEGER, "
        "proxies_confiables TEXT);"
        "INSERT INTO conf_brondel VALUES('127.0.0.1', " +
            std::to_string(puerto_) + ", 2, '127.0.0.1');" +
            usuario("ana", "clave-ana", srv_.file("raiz/")));
    servidor_.reset(new Fondo(srv_.path(), {}));
    ASSERT_TRUE(servidor_->esperaLinea("Servidor activo")) << servidor_->salida();
  }
  void TearDown() override {
    if (servidor_) servidor_->termina();
  }

  // A connection from the balancer that opens with the header h.
  std::unique_ptr<Csock_cl> conecta(const std::string& h) {
    std::unique_ptr<Csock_cl> c(new Csock_cl);
    EXPECT_EQ(0, c->conectar("127.0.0.1", puerto_));
    EXPECT_EQ(1, c->enviaCrudo(h.data(), static_cast<int>(h.size())));
    return c;
  }
  // The probe and its answer, true when RESP_OK came.
  static bool sonda(Csock_cl* c) {
    return enviaPaquete(c, paqueteInt(ID_OK)) && esperaPaquete(c, kEsperaMaxMs) &&
           c->len() == kLenRespuesta && leeLeI32(c->buf()) == RESP_OK;
  }

  TempDir srv_;
  int puerto_ = -1;
  std::unique_ptr<Fondo> servidor_;
};

std::string v1(const std::string& cliente) {
  return "PROXY TCP4 " + cliente + " 127.0.0.1 40000 7000\r\n";
}

std::string v2(unsigned orden, unsigned familia, const std::string& cuerpo) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(orden);
  h += static_cast<char>(familia);
  h += static_cast<char>(cuerpo.size() >> 8);
  h += static_cast<char>(cuerpo.size() & 0xFF);
  return h + cuerpo;
}

// Version 2 for an IPv4 client a.b.c.d.
std::string v2Inet(int a, int b, int c, int d) {
  const char cuerpo[12] = {static_cast<char>(a),
                           static_cast<char>(b),
                           static_cast<char>(c),
                           static_cast<char>(d),
                           127,
                           0,
                           0,
                           1,
                           '\x9c',
                           '\x40',
                           '\x1b',
                           '\x58'};
  return v2(0x21, 0x11, std::string(cuerpo, sizeof cuerpo));
}

std::string presentacion(const char* name, const char* clave) {
  DataUser u;
  std::memset(&u, 0, sizeof u);
  std::strncpy(u.name, name, sizeof u.name - 1);
  std::strncpy(u.clave, clave, sizeof u.clave - 1);
  return paqueteInt(ID_PRESENTA, std::string(reinterpret_cast<const char*>(&u), sizeof u));
}

}   // namespace

TEST_F(QuenrigBalanceadorTest, NamesTheClientOfTheHeaderInTheRefusal) {
  struct Caso {
    const char* nombre;
    std::string cabecera;
    std::string cliente;
  };
  const Caso casos[] = {
      {"v1", v1("127.0.0.5"), "127.0.0.5"},
      {"v2", v2Inet(127, 0, 0, 5), "127.0.0.5"},
      {"v2 other client", v2Inet(127, 0, 0, 9), "127.0.0.9"},
  };
  for (const Caso& c : casos) {
    auto cl = conecta(c.cabecera);
    ASSERT_TRUE(enviaPaquete(cl.get(), presentacion("ana", "clave-mala"))) << c.nombre;
    ASSERT_TRUE(esperaPaquete(cl.get(), kEsperaMaxMs)) << c.nombre;
    EXPECT_EQ(leeLeI32(cl->buf()), RESP_NO) << c.nombre;
    EXPECT_TRUE(servidor_->esperaLinea("Presentacion rechazada desde " + c.cliente))
        << c.nombre << "\n"
        << servidor_->salida();
    EXPECT_THAT(textos(servidor_->salida(), "Csock_svThread"),
                Contains("Conexion aceptada de " + c.cliente + " por balanceador 127.0.0.1"))
        << c.nombre;
  }
  // The balancer itself is named nowhere as the one refused.
  EXPECT_THAT(textos(servidor_->salida(), "Csock_cl"),
              Not(Contains("Presentacion rechazada desde 127.0.0.1")));
  // A client through the balancer with the right key is served.
  auto bien = conecta(v1("127.0.0.5"));
  ASSERT_TRUE(enviaPaquete(bien.get(), presentacion("ana", "clave-ana")));
  ASSERT_TRUE(esperaPaquete(bien.get(), kEsperaMaxMs));
  EXPECT_EQ(leeLeI32(bien->buf()), RESP_OK);
}

TEST_F(QuenrigBalanceadorTest, TheLimitPerAddressCountsTheClients) {
  auto a = conecta(v1("127.0.0.5"));
  auto b = conecta(v2Inet(127, 0, 0, 5));
  ASSERT_TRUE(sonda(a.get()));
  ASSERT_TRUE(sonda(b.get()));
  auto c = conecta(v1("127.0.0.5"));
  EXPECT_FALSE(sonda(c.get()));
  EXPECT_TRUE(servidor_->esperaLinea("Conexion rechazada de 127.0.0.5: limite de 2 por direccion"))
      << servidor_->salida();
  auto d = conecta(v1("127.0.0.6"));
  EXPECT_TRUE(sonda(d.get())) << servidor_->salida();
  // Health checks of the same balancer get in beside them.
  auto e = conecta(v2(0x20, 0x00, ""));
  EXPECT_TRUE(sonda(e.get())) << servidor_->salida();
  EXPECT_TRUE(servidor_->vivo());
}

TEST_F(QuenrigBalanceadorTest, ClosesAForgedHeaderAndABalancerConnectionWithoutOne) {
  // From an address not listed the header is no header: its first bytes are a length over
  // the package limit.
  mk_sock_t s = conectaDesde("127.0.0.2", puerto_);
  if (s == MK_SOCK_INVALIDO) GTEST_SKIP() << "no second loopback address here";
  Csock_cl falsa;
  falsa.adopta(s);
  const std::string h = v1("127.0.0.5") + presentacion("ana", "clave-ana");
  ASSERT_EQ(1, falsa.enviaCrudo(h.data(), static_cast<int>(h.size())));
  EXPECT_FALSE(esperaPaquete(&falsa, kEsperaMaxMs));
  EXPECT_FALSE(falsa.conectado());
  EXPECT_TRUE(servidor_->esperaLinea("Se desconecta proceso")) << servidor_->salida();
  std::string salida = servidor_->salida();
  EXPECT_THAT(textos(salida, "Csock_svThread"), Contains("Conexion aceptada de 127.0.0.2"));
  EXPECT_THAT(textos(salida, "Csock_cl"), Contains(HasSubstr("Paquete demasiado grande: ")));
  EXPECT_THAT(textos(salida, "ProcClient"), Not(Contains("Presentado usuario ana")));
  EXPECT_THAT(salida, Not(HasSubstr("127.0.0.5")));

  // From the balancer, a connection that opens with a package instead is closed.
  auto sin = conecta(paqueteInt(ID_OK));
  EXPECT_FALSE(esperaPaquete(sin.get(), kEsperaMaxMs));
  EXPECT_TRUE(servidor_->esperaLinea("Cabecera PROXY no valida de 127.0.0.1"))
      << servidor_->salida();
  EXPECT_TRUE(servidor_->vivo());
}

TEST_F(QuenrigBalanceadorTest, HealthChecksWriteNoLineButTheirCount) {
  const std::string checks[] = {v2(0x20, 0x00, ""), "PROXY UNKNOWN\r\n"};
  const int kVueltas = 5;
  for (int i = 0; i < kVueltas; ++i)
    for (const std::string& h : checks) {
      auto c = conecta(h);
      EXPECT_TRUE(sonda(c.get())) << i;
      c->cierra();   // as a balancer ends its check
    }
  // HAProxy's version 1 check: the check's own connection as the client.
  mk_sock_t s = conectaDesde("127.0.0.1", puerto_);
  ASSERT_NE(s, MK_SOCK_INVALIDO);
  const std::string propia =
      "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(puertoLocalDe(s)) + " 7000\r\n";
  Csock_cl c;
  c.adopta(s);
  ASSERT_EQ(1, c.enviaCrudo(propia.data(), static_cast<int>(propia.size())));
  EXPECT_TRUE(sonda(&c));
  c.cierra();
  if (!servidor_->pideParada()) GTEST_SKIP() << "a stop request cannot be sent here";
  EXPECT_EQ(servidor_->espera(), 0) << servidor_->salida();
  const std::string salida = servidor_->salida();
  EXPECT_THAT(textos(salida, "ProcClient"), IsEmpty()) << salida;
  EXPECT_THAT(textos(salida, "Csock_cl"), IsEmpty()) << salida;
  EXPECT_THAT(textos(salida, "Csock_svThread"),
              ElementsAre("Comprobaciones de salud atendidas: " + std::to_string(2 * kVueltas + 1)))
      << salida;
  EXPECT_THAT(textos(salida, "_tmain"), ElementsAre("Servidor activo", "Servidor detenido"));
}

// conf_brondel.extensiones = 0 makes the server speak the plain conversation only: an
// extended probe gets the plain 4-byte answer, as from a server that knows no extensions.
TEST(QuenrigExtensionesTest, TheExtensionsCanBeTurnedOffInBrondelDb) {
  struct Caso {
    const char* nombre;
    const char* valor;   // of conf_brondel.extensiones
    bool concede;
  };
  const Caso casos[] = {
      {"NULL: the build's default", "NULL", BrondelManager::extensionesDefecto() != 0},
      {"0: off", "0", false},
      {"1: on", "1", true}};
  for (const Caso& c : casos) {
    TempDir srv;
    const int puerto = puertoLibre();
    ASSERT_GT(puerto, 0);
    sql(srv.file("brondel.db"),
        "CREATE TABLE clients_brondel(name TEXT, id INTEGER, permisos INTEGER, clave TEXT,"
        " path_raid TEXT); CREATE TABLE conf_brondel(ip TEXT, port INTEGER, extensiones INTEGER);"
        "INSERT INTO conf_brondel VALUES('127.0.0.1', " +
            std::to_string(puerto) + ", " + c.valor + ");");
    Fondo servidor(srv.path(), {});
    ASSERT_TRUE(servidor.esperaLinea("Servidor activo")) << c.nombre << servidor.salida();
    Csock_cl s;
    ASSERT_EQ(0, s.conectar("127.0.0.1", puerto)) << c.nombre;
    std::string cuerpo(reinterpret_cast<const char*>(kMarcaExtensiones), kLenMarca);
    cuerpo += std::string("\x03\0\0\0", 4);
    ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_OK, cuerpo))) << c.nombre;
    ASSERT_TRUE(esperaPaquete(&s, kEsperaMaxMs)) << c.nombre;
    EXPECT_EQ(s.len(), c.concede ? kLenProbeExtendido : kLenRespuesta) << c.nombre;
    EXPECT_EQ(leeLeI32(s.buf()), RESP_OK) << c.nombre;
    servidor.termina();
    const bool dicho =
        std::string(servidor.salida()).find("Extensiones del protocolo desactivadas") !=
        std::string::npos;
    EXPECT_EQ(dicho, std::string(c.valor) == "0") << c.nombre << servidor.salida();
  }
}

// A user store that reads but holds no usable answer refuses the login as a lookup that
// failed, to every client alike. One locked past the lookup's bound (usuarios_plazo) is told
// apart only to a client granted kExtReintenta, with its own line before the same one; once
// the lock is gone the next login is served.
TEST(QuenrigTest, AUserStoreThatFailsRefusesWithTheLookupLine) {
  TempDir srv;
  const int puerto = puertoLibre();
  ASSERT_GT(puerto, 0);
  const std::string db = srv.file("brondel.db");
  const std::string raiz = srv.file("raiz/");
  std::filesystem::create_directories(std::filesystem::u8path(raiz));
  sql(db, std::string(kTablas) + "ALTER TABLE conf_brondel ADD COLUMN usuarios_plazo INTEGER;" +
              usuario("ana", "k1", raiz) + "INSERT INTO conf_brondel VALUES('127.0.0.1', " +
              std::to_string(puerto) + ", 1);");
  Fondo servidor(srv.path(), {});
  ASSERT_TRUE(servidor.esperaLinea("Servidor activo")) << servidor.salida();
  // A login as ana over a new connection, plain or asking for kExtReintenta first: the value
  // answered (-1 for anything but one 4-byte answer).
  auto entra = [&](bool reintenta) -> std::int32_t {
    Csock_cl s;
    if (s.conectar("127.0.0.1", puerto) != 0) return -1;
    if (reintenta) {
      std::string cuerpo(reinterpret_cast<const char*>(kMarcaExtensiones), kLenMarca);
      cuerpo += std::string("\x08\0\0\0", 4);
      if (!enviaPaquete(&s, paqueteInt(ID_OK, cuerpo)) || !esperaPaquete(&s, kEsperaMaxMs))
        return -1;
    }
    if (!enviaPaquete(&s, presentacion("ana", "k1")) || !esperaPaquete(&s, kEsperaMaxMs) ||
        s.len() != kLenRespuesta)
      return -1;
    return leeLeI32(s.buf());
  };
  const std::string noDisponible = "Base de usuarios no disponible para usuario ana";
  const std::string pillar = "Error al pillar datos de usuario: ana";

  // Locked by another connection for longer than the bound.
  {
    sqlite3* otra = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &otra), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(otra, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(entra(false), RESP_NO);
    EXPECT_EQ(entra(true), RESP_REINTENTA);
    sqlite3_exec(otra, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(otra);
    ASSERT_TRUE(
        esperaQue([&] { return cuenta(textos(servidor.salida(), "ProcClient"), pillar) == 2; }));
    const std::vector<std::string> l = textos(servidor.salida(), "ProcClient");
    EXPECT_EQ(cuenta(l, noDisponible), 2);
    for (std::size_t i = 0; i < l.size(); ++i)
      if (l[i] == noDisponible) {
        ASSERT_LT(i + 1, l.size());
        EXPECT_EQ(l[i + 1], pillar) << "the lookup's line follows the store's";
      }
    EXPECT_EQ(cuenta(textos(servidor.salida(), "BrondelFiller"),
                     "Plazo agotado en consulta a db: brondel.db"),
              2);
    EXPECT_EQ(entra(true), RESP_OK) << "served again once the lock is gone";
  }

  struct Caso {
    const char* nombre;
    std::function<void()> rompe;
  };
  const Caso casos[] = {
      {"a column dropped", [&] { sql(db, "ALTER TABLE clients_brondel DROP COLUMN path_raid;"); }},
      {"the table dropped", [&] { sql(db, "DROP TABLE clients_brondel;"); }},
      {"garbage in place",
       [&] {
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         const std::string basura = bytesAzar(8192, 7);
         f.write(basura.data(), static_cast<std::streamsize>(basura.size()));
       }},
  };
  int n = 2;
  for (const Caso& c : casos) {
    c.rompe();
    EXPECT_EQ(entra(false), RESP_NO) << c.nombre;
    EXPECT_EQ(entra(true), RESP_NO) << c.nombre << ": trying again would not mend it";
    n += 2;
    EXPECT_TRUE(esperaQue([&] {
      return cuenta(textos(servidor.salida(), "ProcClient"), pillar) == n;
    })) << c.nombre
        << "\n"
        << servidor.salida();
    EXPECT_EQ(cuenta(textos(servidor.salida(), "ProcClient"), noDisponible), 2) << c.nombre;
  }
  EXPECT_TRUE(servidor.vivo());
}
