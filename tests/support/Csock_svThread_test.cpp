// The listening server over real loopback connections.
#include "Csock_svThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "C_proceso.h"
#include "Csock_cl.h"
#include "sistema_prueba.h"
#include "testutil.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// The listener's lines other than the one per accepted connection.
std::vector<std::string> avisos(const LogCapture& log) {
  std::vector<std::string> r;
  for (const std::string& l : log.lineas("Csock_svThread"))
    if (l.rfind("Conexion aceptada de ", 0) != 0) r.push_back(l);
  return r;
}

bool esperaQue(const std::function<bool()>& cond, int ms = 20000) {
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Answers every package with its text plus "#" and the number of its process, until the
// stop flag or the drop flag rises, as a connection process of the system does.
class Fabrica : public Cescucha_sock_sv {
public:
  struct Eco : Cproceso_cliente {
    Fabrica* f = nullptr;
    int* caida = nullptr;
    int id = 0;
    void run() override {
      f->comprueba(this);
      while (!leeFlag(sock->flag()) && (f->sordos || !leeFlag(caida))) {
        if (!sock->recibe_package(0)) continue;
        std::string r = std::string(sock->buf(), static_cast<std::size_t>(sock->len())) + "#" +
                        std::to_string(id);
        if (r.rfind("?dir#", 0) == 0) r = sock->direccion();   // whom the socket names
        if (f->anota) C_log::log("Eco", "respuesta %d", id);
        sock->envia_package(r.data(), static_cast<int>(r.size()), 0);
      }
    }
    ~Eco() override { ++f->borrados; }
  };

  Cproceso_cliente* crea_proceso(int* flag) override {
    int n = ++creados;
    if (n <= nulos) return nullptr;
    Eco* p = new Eco;
    p->f = this;
    p->caida = flag;
    p->id = n;
    return p;
  }

  void comprueba(Eco* p) {
    if (!p->sock || !p->sock->flag() || !p->caida || !p->sock->conectado() ||
        p->sock->espera() != esperaSocket)
      ++malos;
  }

  int nulos = 0;         // the first this many connections get no process
  bool sordos = false;   // processes pay no heed to the drop flag, as one busy with a download
  bool anota = false;    // processes log a line for every answer
  int esperaSocket = Csock_cl::kEsperaDefecto;
  std::atomic<int> creados{0};
  std::atomic<int> borrados{0};
  std::atomic<int> malos{0};   // processes that started without a proper socket
};

// Sends text and returns the answer ("" when none came within ms: a bound, not a measure).
std::string pregunta(Csock_cl& c, const std::string& texto, int ms = 20000) {
  if (!c.envia_package(texto.data(), static_cast<int>(texto.size()), 0)) return "";
  if (!c.recibePackageMs(ms)) return "";
  return std::string(c.buf(), static_cast<std::size_t>(c.len()));
}

class CsockSvThreadTest : public ::testing::Test {
protected:
  void SetUp() override {
    fabrica_.esperaSocket = 20;
    sv_.reset(new Csock_svThread);
    sv_->escucha = &fabrica_;
    sv_->setEsperaSocket(20);
    ASSERT_NE(0, sv_->liseningThread(0, "127.0.0.1", 1, 41));
    ASSERT_GT(sv_->puerto(), 0);
  }
  void TearDown() override { sv_.reset(); }

  std::unique_ptr<Csock_cl> conecta(int puerto = 0) {
    std::unique_ptr<Csock_cl> c(new Csock_cl);
    EXPECT_EQ(0, c->conectar("127.0.0.1", puerto ? puerto : sv_->puerto()));
    return c;
  }

  LogCapture log_;
  Fabrica fabrica_;   // outlives the server
  std::unique_ptr<Csock_svThread> sv_;
};

TEST_F(CsockSvThreadTest, ServesEachConnectionWithItsOwnProcess) {
  std::vector<std::unique_ptr<Csock_cl>> clientes;
  std::set<std::string> respuestas;
  for (int i = 0; i < 5; ++i) {
    clientes.push_back(conecta());
    respuestas.insert(pregunta(*clientes.back(), "hola"));
  }
  EXPECT_EQ(std::set<std::string>({"hola#1", "hola#2", "hola#3", "hola#4", "hola#5"}), respuestas);
  EXPECT_EQ(5, sv_->conexiones());
  // Each process still answers on its own connection.
  EXPECT_EQ("otra#3", pregunta(*clientes[2], "otra"));

  // A peer that leaves ends its process, which is then deleted.
  clientes[0]->cierra();
  ASSERT_TRUE(esperaQue([&] { return fabrica_.borrados == 1; }));
  EXPECT_TRUE(esperaQue([&] { return sv_->conexiones() == 4; }));
  clientes.clear();
  ASSERT_TRUE(esperaQue([&] { return fabrica_.borrados == 5; }));
  EXPECT_TRUE(esperaQue([&] { return sv_->conexiones() == 0; }));
  EXPECT_EQ(0, fabrica_.malos);
  EXPECT_TRUE(avisos(log_).empty());
  EXPECT_EQ(std::vector<std::string>(5, "Conexion aceptada de 127.0.0.1"),
            log_.lineas("Csock_svThread"));
}

TEST_F(CsockSvThreadTest, ClosesTheConnectionWhenTheFactoryGivesNoProcess) {
  fabrica_.nulos = 1;
  auto rechazado = conecta();
  EXPECT_EQ(0, rechazado->recibePackageMs(20000));
  EXPECT_FALSE(rechazado->conectado());
  auto servido = conecta();
  EXPECT_EQ("hola#2", pregunta(*servido, "hola"));
}

TEST_F(CsockSvThreadTest, ClosesConnectionsOverTheLimitAndGoesOn) {
  sv_->setMaxConexiones(2);
  auto a = conecta();
  auto b = conecta();
  ASSERT_EQ("a#1", pregunta(*a, "a"));
  ASSERT_EQ("b#2", pregunta(*b, "b"));

  auto c = conecta();   // the system completes the connect; the server closes it
  EXPECT_EQ(0, c->recibePackageMs(20000));
  EXPECT_FALSE(c->conectado());
  EXPECT_TRUE(log_.espera("Conexion rechazada: limite de 2 conexiones", 20000));
  EXPECT_THAT(avisos(log_), ElementsAre("Conexion rechazada: limite de 2 conexiones"));
  EXPECT_EQ(2, fabrica_.creados);

  // Once a connection ends there is room again.
  a->cierra();
  ASSERT_TRUE(esperaQue([&] { return sv_->conexiones() == 1; }));
  auto d = conecta();
  EXPECT_EQ("d#3", pregunta(*d, "d"));
  EXPECT_EQ("b2#2", pregunta(*b, "b2"));
}

// With someone to answer them, a connection refused for a limit is answered as it says, to
// its first package, and closed; one that sends nothing is closed after the wait.
TEST_F(CsockSvThreadTest, ARefusedConnectionIsAnsweredAsItsResponderSays) {
  struct Responde : Crespuesta_rechazo {
    int respuestaRechazo(const char* p, int len, int motivo, char* r, int n) override {
      const std::string s = std::string(p, static_cast<std::size_t>(len)) + "#" +
                            (motivo == Csock_svThread::kRechazoPorDireccion ? "dir" : "total");
      if (static_cast<int>(s.size()) > n) return 0;
      std::memcpy(r, s.data(), s.size());
      return static_cast<int>(s.size());
    }
  } responde;
  sv_->setRespuestaRechazo(&responde);
  sv_->setMaxPorDireccion(1);
  auto a = conecta();
  ASSERT_EQ("a#1", pregunta(*a, "a"));
  auto b = conecta();
  EXPECT_EQ("hola#dir", pregunta(*b, "hola"));
  EXPECT_EQ(0, b->recibePackageMs(20000));
  EXPECT_FALSE(b->conectado());
  auto c = conecta();   // silent: closed after the wait, without a byte
  EXPECT_EQ(0, c->recibePackageMs(20000));
  EXPECT_FALSE(c->conectado());
  sv_->setMaxPorDireccion(64);
  sv_->setMaxConexiones(1);
  auto d = conecta();
  EXPECT_EQ("x#total", pregunta(*d, "x"));
  EXPECT_EQ(1, fabrica_.creados);
  EXPECT_EQ("a2#1", pregunta(*a, "a2"));
  sv_.reset();   // before the responder goes
}

TEST_F(CsockSvThreadTest, ServesABurstOfSimultaneousConnects) {
  const int n = 200;
  sv_->setMaxPorDireccion(n);
  std::atomic<bool> ya{false};
  std::atomic<int> servidos{0};
  std::vector<std::thread> hilos;
  std::vector<std::unique_ptr<Csock_cl>> clientes(n);
  for (int i = 0; i < n; ++i) {
    hilos.emplace_back([&, i] {
      while (!ya) std::this_thread::yield();
      clientes[static_cast<std::size_t>(i)].reset(new Csock_cl);
      Csock_cl& c = *clientes[static_cast<std::size_t>(i)];
      if (c.conectar("127.0.0.1", sv_->puerto()) != 0) return;
      // 400 threads at once: under Wine every wait and every thread start goes through one
      // server process, and on a busy host the last answers come a minute later.
      std::string r = pregunta(c, "x" + std::to_string(i), 180000);
      if (r.compare(0, std::to_string(i).size() + 2, "x" + std::to_string(i) + "#") == 0)
        ++servidos;
    });
  }
  ya = true;
  for (auto& h : hilos) h.join();
  EXPECT_EQ(n, servidos);
  EXPECT_EQ(n, fabrica_.creados);
  clientes.clear();
  EXPECT_TRUE(esperaQue([&] { return fabrica_.borrados == n; }));
}

TEST_F(CsockSvThreadTest, DestructorEndsLiveIdleConnections) {
  std::vector<std::unique_ptr<Csock_cl>> clientes;
  for (int i = 0; i < 3; ++i) {
    clientes.push_back(conecta());
    ASSERT_EQ("hola#" + std::to_string(i + 1), pregunta(*clientes.back(), "hola"));
  }
  sv_.reset();   // returns once the processes have seen their stop flags
  EXPECT_EQ(3, fabrica_.borrados);
  EXPECT_TRUE(avisos(log_).empty());
  for (auto& c : clientes) {
    EXPECT_EQ(0, c->recibePackageMs(20000));
    EXPECT_FALSE(c->conectado());
  }
}

TEST_F(CsockSvThreadTest, StopEndsConnectionsBetweenRequestsAndRefusesNewOnes) {
  std::vector<std::unique_ptr<Csock_cl>> clientes;
  for (int i = 0; i < 3; ++i) {
    clientes.push_back(conecta());
    ASSERT_EQ("hola#" + std::to_string(i + 1), pregunta(*clientes.back(), "hola"));
  }
  // Each process sees its drop flag at its next turn: the wait ends long before the grace.
  sv_->para(Csock_svThread::kEsperaCierreMs * 4);
  EXPECT_EQ(3, fabrica_.borrados);
  EXPECT_EQ(0, sv_->conexiones());
  EXPECT_TRUE(avisos(log_).empty());
  Csock_cl nuevo;
  EXPECT_NE(0, nuevo.conectar("127.0.0.1", sv_->puerto()));
  EXPECT_EQ(0, sv_->liseningThread(0, "127.0.0.1", 1, 41));   // stopped for good
}

// A server that ended its connections itself leaves them in TIME_WAIT on its port; started
// again there, it binds at once. A second listener beside a live one never does.
TEST_F(CsockSvThreadTest, AListenerStartedAgainBindsBesideItsOldConnections) {
  std::vector<std::unique_ptr<Csock_cl>> clientes;
  for (int i = 0; i < 3; ++i) {
    clientes.push_back(conecta());
    ASSERT_EQ("hola#" + std::to_string(i + 1), pregunta(*clientes.back(), "hola"));
  }
  const int puerto = sv_->puerto();
  sv_.reset();   // the server's side closes first
  for (auto& c : clientes) {
    EXPECT_EQ(0, c->recibePackageMs(20000));
    c->cierra();
  }
  Csock_svThread otra;
  otra.escucha = &fabrica_;
  ASSERT_NE(0, otra.liseningThread(puerto, "127.0.0.1", 1, 41));
  auto c = conecta(puerto);
  EXPECT_EQ("otra vez#4", pregunta(*c, "otra vez"));
  Csock_svThread tercera;
  EXPECT_EQ(0, tercera.liseningThread(puerto, "127.0.0.1", 1, 41));
}

TEST_F(CsockSvThreadTest, StopCutsWhatOutlastsTheGrace) {
  fabrica_.sordos = true;
  auto a = conecta();
  auto b = conecta();
  ASSERT_EQ("a#1", pregunta(*a, "a"));
  ASSERT_EQ("b#2", pregunta(*b, "b"));
  sv_->para(100);   // neither ends by itself: both are cut once the grace is over
  EXPECT_EQ(2, fabrica_.borrados);
  EXPECT_THAT(avisos(log_), ElementsAre("Cortadas 2 conexiones tras la espera de cierre"));
  EXPECT_EQ(0, a->recibePackageMs(20000));
  EXPECT_FALSE(a->conectado());
}

// A process that pays no heed to the stop flag: the server gives up waiting for it, and
// it must still finish safely later, with its socket alive.
class Terca : public Cescucha_sock_sv {
public:
  struct Proceso : Cproceso_cliente {
    Terca* t = nullptr;
    void run() override {
      std::unique_lock<std::mutex> l(t->m);
      t->corriendo = true;
      t->cv.notify_all();
      t->cv.wait(l, [&] { return t->suelta; });
      l.unlock();
      sock->envia_package("tarde", 5, 0);
    }
    ~Proceso() override {
      std::lock_guard<std::mutex> l(t->m);
      t->borrado = true;
      t->cv.notify_all();
    }
  };
  Cproceso_cliente* crea_proceso(int*) override {
    Proceso* p = new Proceso;
    p->t = this;
    return p;
  }
  std::mutex m;
  std::condition_variable cv;
  bool corriendo = false;
  bool suelta = false;
  bool borrado = false;
};

TEST(CsockSvThreadCierreTest, OutlivesAProcessThatIgnoresTheStopFlag) {
  LogCapture log;
  Terca terca;
  Csock_cl cli;
  {
    Csock_svThread sv;
    sv.escucha = &terca;
    ASSERT_NE(0, sv.liseningThread(0, "127.0.0.1", 1, 41));
    ASSERT_EQ(0, cli.conectar("127.0.0.1", sv.puerto()));
    std::unique_lock<std::mutex> l(terca.m);
    ASSERT_TRUE(terca.cv.wait_for(l, std::chrono::seconds(20), [&] { return terca.corriendo; }));
  }   // gives up after its bounded wait
  EXPECT_THAT(avisos(log), ElementsAre("Cierre con 1 conexiones sin terminar"));
  {
    std::unique_lock<std::mutex> l(terca.m);
    EXPECT_FALSE(terca.borrado);
    terca.suelta = true;
    terca.cv.notify_all();
    EXPECT_TRUE(terca.cv.wait_for(l, std::chrono::seconds(20), [&] { return terca.borrado; }));
  }
  ASSERT_NE(0, cli.recibePackageMs(20000));
  EXPECT_EQ("tarde", std::string(cli.buf(), static_cast<std::size_t>(cli.len())));
  EXPECT_EQ(0, cli.recibePackageMs(20000));   // then the socket was deleted: closed
  EXPECT_FALSE(cli.conectado());
}

TEST(CsockSvThreadEscuchaTest, FailsOnAPortInUseAndOnASecondStart) {
  LogCapture log;
  Csock_svThread a;
  ASSERT_NE(0, a.liseningThread(0, "127.0.0.1", 0, 41));
  EXPECT_EQ(0, a.liseningThread(0, "127.0.0.1", 0, 41));
  Csock_svThread b;
  EXPECT_EQ(0, b.liseningThread(a.puerto(), "127.0.0.1", 0, 41));
  EXPECT_EQ(-1, b.puerto());
  EXPECT_THAT(log.tags(), Contains("Csock_svThread"));
  EXPECT_EQ(0, a.conexiones());
}

// A balancer on 127.0.0.1 in front of the server.
class CsockSvThreadBalanceadorTest : public CsockSvThreadTest {
protected:
  void SetUp() override {
    CsockSvThreadTest::SetUp();
    ASSERT_TRUE(sv_->setBalanceadores("127.0.0.1"));
    fabrica_.anota = true;
  }
  // A connection from the balancer that opens with the header h.
  std::unique_ptr<Csock_cl> conectaCon(const std::string& h) {
    std::unique_ptr<Csock_cl> c = conecta();
    EXPECT_EQ(1, c->enviaCrudo(h.data(), static_cast<int>(h.size())));
    return c;
  }
};

std::string v1(const std::string& cliente, int puerto) {
  return "PROXY TCP4 " + cliente + " 127.0.0.1 " + std::to_string(puerto) + " 7000\r\n";
}

std::string v2(unsigned orden, unsigned familia, const std::string& cuerpo) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(orden);
  h += static_cast<char>(familia);
  h += static_cast<char>(cuerpo.size() >> 8);
  h += static_cast<char>(cuerpo.size() & 0xFF);
  return h + cuerpo;
}

// Version 2 for an IPv6 client, 2001:db8::7 port 40000.
std::string v2Inet6() {
  std::string b(36, '\0');
  b[0] = '\x20';
  b[1] = '\x01';
  b[2] = '\x0d';
  b[3] = '\xb8';
  b[15] = '\x07';
  b[31] = '\x01';
  b[32] = '\x9c';
  b[33] = '\x40';
  return v2(0x21, 0x21, b);
}

std::string paquete(const std::string& texto) {
  std::string p(4, '\0');
  p[0] = static_cast<char>(texto.size());
  return p + texto;
}

TEST_F(CsockSvThreadBalanceadorTest, TheClientOfTheHeaderIsThePeer) {
  struct Caso {
    const char* nombre;
    std::string cabecera;
    std::string cliente;
  };
  const std::string v4("\x7f\x00\x00\x05\x7f\x00\x00\x01\x9c\x40\x1b\x58", 12);
  const Caso casos[] = {
      {"v1", v1("127.0.0.5", 40000), "127.0.0.5"},
      {"v1 ipv6", "PROXY TCP6 2001:DB8:0::7 ::1 40000 7000\r\n", "2001:db8::7"},
      {"v2", v2(0x21, 0x11, v4), "127.0.0.5"},
      {"v2 with tlvs", v2(0x21, 0x11, v4 + std::string("\x04\x00\x02\x00\x00", 5)), "127.0.0.5"},
      {"v2 ipv6", v2Inet6(), "2001:db8::7"},
  };
  for (const Caso& c : casos) {
    log_.limpia();
    // The first package in the same write as the header: not a byte of it is lost.
    auto cl = conecta();
    const std::string junto = c.cabecera + paquete("hola");
    ASSERT_EQ(1, cl->enviaCrudo(junto.data(), static_cast<int>(junto.size()))) << c.nombre;
    ASSERT_NE(0, cl->recibePackageMs(20000)) << c.nombre;
    EXPECT_EQ("hola#", std::string(cl->buf(), static_cast<std::size_t>(cl->len())).substr(0, 5))
        << c.nombre;
    EXPECT_EQ(c.cliente, pregunta(*cl, "?dir")) << c.nombre;
    EXPECT_THAT(log_.lineas("Csock_svThread"),
                ElementsAre("Conexion aceptada de " + c.cliente + " por balanceador 127.0.0.1"))
        << c.nombre;
  }
}

TEST_F(CsockSvThreadBalanceadorTest, CountsEachClientForItsOwnAddress) {
  sv_->setMaxPorDireccion(2);
  auto a = conectaCon(v1("127.0.0.5", 1));
  auto b = conectaCon(v1("127.0.0.5", 2));
  ASSERT_EQ("a#1", pregunta(*a, "a"));
  ASSERT_EQ("b#2", pregunta(*b, "b"));
  auto c = conectaCon(v1("127.0.0.5", 3));
  EXPECT_EQ(0, c->recibePackageMs(20000));
  EXPECT_FALSE(c->conectado());
  EXPECT_TRUE(log_.espera("Conexion rechazada de 127.0.0.5: limite de 2 por direccion", 20000));
  auto d = conectaCon(v1("127.0.0.6", 4));
  EXPECT_EQ("d#4", pregunta(*d, "d"));
  // The balancer's own address is not what is counted: two more clients get in through it.
  auto e = conectaCon(v1("127.0.0.6", 5));
  EXPECT_EQ("e#5", pregunta(*e, "e"));
  // A client that leaves makes room for its address again.
  a->cierra();
  ASSERT_TRUE(esperaQue([&] { return sv_->conexiones() == 3; }));
  auto f = conectaCon(v1("127.0.0.5", 6));
  EXPECT_EQ("f#6", pregunta(*f, "f"));
}

TEST_F(CsockSvThreadBalanceadorTest, ClosesABalancerConnectionWithoutAValidHeader) {
  struct Caso {
    const char* nombre;
    std::string bytes;   // sent, then the connection is left open (or closed: cierra)
    bool cierra;
    const char* linea;
  };
  const Caso casos[] = {
      {"a package", paquete("hola"), false, "Cabecera PROXY no valida de 127.0.0.1"},
      {"v1 too long", "PROXY UNKNOWN " + std::string(120, 'x') + "\r\n", false,
       "Cabecera PROXY no valida de 127.0.0.1"},
      {"v2 bad version", v2(0x31, 0x11, std::string(12, '\0')), false,
       "Cabecera PROXY no valida de 127.0.0.1"},
      {"v2 over the bound", v2(0x21, 0x11, std::string(4000, '\0')), false,
       "Cabecera PROXY no valida de 127.0.0.1"},
      {"truncated, then closed", "PROXY TCP4 127.0.0.5", true, "Sin cabecera PROXY de 127.0.0.1"},
  };
  for (const Caso& c : casos) {
    log_.limpia();
    auto cl = conectaCon(c.bytes);
    if (c.cierra) cl->cierraEnvio();
    EXPECT_EQ(0, cl->recibePackageMs(20000)) << c.nombre;
    EXPECT_FALSE(cl->conectado()) << c.nombre;
    EXPECT_TRUE(log_.espera(c.linea, 20000)) << c.nombre;
    EXPECT_THAT(log_.lineas("Eco"), ::testing::IsEmpty()) << c.nombre;
  }
  EXPECT_TRUE(esperaQue([&] { return sv_->conexiones() == 0; }));
  EXPECT_EQ(fabrica_.creados, fabrica_.borrados);
}

TEST_F(CsockSvThreadBalanceadorTest, AHeaderFromAnAddressNotListedIsAnOversizedPackage) {
  for (const std::string& h : {v1("127.0.0.5", 1), v2(0x21, 0x11, std::string(12, '\0'))}) {
    log_.limpia();
    mk_sock_t s = conectaDesde("127.0.0.2", sv_->puerto());
    if (s == MK_SOCK_INVALIDO) GTEST_SKIP() << "no second loopback address here";
    Csock_cl cl;
    cl.adopta(s);
    ASSERT_EQ(1, cl.enviaCrudo(h.data(), static_cast<int>(h.size())));
    EXPECT_EQ(0, cl.recibePackageMs(20000));
    EXPECT_FALSE(cl.conectado());
    EXPECT_TRUE(log_.espera("Conexion aceptada de 127.0.0.2", 20000));
    // Its first four bytes, read as a length, are over any package limit.
    const unsigned long largo = static_cast<unsigned char>(h[0]) |
                                static_cast<unsigned long>(static_cast<unsigned char>(h[1])) << 8 |
                                static_cast<unsigned long>(static_cast<unsigned char>(h[2])) << 16 |
                                static_cast<unsigned long>(static_cast<unsigned char>(h[3])) << 24;
    EXPECT_GT(largo, static_cast<unsigned long>(Csock_cl::kMaxPackage));
    EXPECT_TRUE(
        log_.espera("Paquete demasiado grande: " + std::to_string(largo) + " bytes", 20000));
  }
}

TEST_F(CsockSvThreadBalanceadorTest, HealthChecksAreServedWithoutALine) {
  const std::string checks[] = {v2(0x20, 0x00, ""), "PROXY UNKNOWN\r\n", v2(0x21, 0x00, "")};
  for (const std::string& h : checks) {
    auto c = conectaCon(h);
    EXPECT_NE("", pregunta(*c, "sonda"));
    c->cierra();
  }
  // HAProxy's version 1 check names its own connection, the balancer's address and port.
  mk_sock_t s = conectaDesde("127.0.0.1", sv_->puerto());
  ASSERT_NE(s, MK_SOCK_INVALIDO);
  const int propio = puertoLocalDe(s);
  ASSERT_GT(propio, 0);
  Csock_cl propia;
  propia.adopta(s);
  const std::string h = v1("127.0.0.1", propio);
  ASSERT_EQ(1, propia.enviaCrudo(h.data(), static_cast<int>(h.size())));
  EXPECT_NE("", pregunta(propia, "sonda"));
  propia.cierra();
  ASSERT_TRUE(esperaQue([&] { return fabrica_.borrados == 4; }));
  // A client through the same balancer still leaves its lines, also one on the balancer's
  // own address (another port).
  auto cl = conectaCon(v1("127.0.0.5", 1));
  EXPECT_EQ("x#5", pregunta(*cl, "x"));
  auto local = conectaCon(v1("127.0.0.1", propio == 65535 ? 1 : propio + 1));
  EXPECT_EQ("y#6", pregunta(*local, "y"));
  EXPECT_THAT(log_.lineas("Eco"), ElementsAre("respuesta 5", "respuesta 6"));
  EXPECT_THAT(log_.lineas("Csock_svThread"),
              ElementsAre("Conexion aceptada de 127.0.0.5 por balanceador 127.0.0.1",
                          "Conexion aceptada de 127.0.0.1 por balanceador 127.0.0.1"));
  // Their number in one line, here at the stop.
  cl.reset();
  local.reset();
  sv_->para(0);
  EXPECT_THAT(log_.lineas("Csock_svThread"), Contains("Comprobaciones de salud atendidas: 4"));
}

TEST_F(CsockSvThreadBalanceadorTest, HealthChecksAreCountedEveryInterval) {
  sv_.reset(new Csock_svThread);
  sv_->escucha = &fabrica_;
  sv_->setEsperaSocket(20);
  sv_->setIntervaloSondeos(1);
  ASSERT_TRUE(sv_->setBalanceadores("::1, 127.0.0.1"));
  ASSERT_NE(0, sv_->liseningThread(0, "127.0.0.1", 1, 41));
  for (int i = 0; i < 3; ++i) {
    auto c = conectaCon(v2(0x20, 0x00, ""));
    EXPECT_NE("", pregunta(*c, "sonda"));
  }
  int total = 0;
  ASSERT_TRUE(esperaQue([&] {
    total = 0;
    for (const std::string& l : log_.lineas("Csock_svThread")) {
      int n = 0;
      if (std::sscanf(l.c_str(), "Comprobaciones de salud atendidas: %d", &n) == 1) total += n;
    }
    return total == 3;
  }));
  EXPECT_THAT(log_.lineas("Eco"), ::testing::IsEmpty());
}

TEST(CsockSvThreadBalanceadoresTest, RefusesAListWithAnythingButAddresses) {
  Csock_svThread sv;
  EXPECT_TRUE(sv.setBalanceadores(""));
  EXPECT_TRUE(sv.setBalanceadores(nullptr));
  EXPECT_TRUE(sv.setBalanceadores(" 10.0.0.1,::1\t2001:db8::1 ,"));
  EXPECT_FALSE(sv.setBalanceadores("10.0.0.1, localhost"));
  EXPECT_FALSE(sv.setBalanceadores("10.0.0.0/8"));
}

}   // namespace

// Under a low open-file limit the connection limit comes down to what the descriptors carry,
// so that a refusal is a logged refusal and not an accept or a file open that fails.
TEST(CsockSvThreadDescriptoresTest, TheConnectionLimitFitsTheDescriptorLimit) {
  if (!limitaDescriptores(128)) GTEST_SKIP() << "no open-file limit to set here";
  LogCapture log;
  Fabrica fabrica;
  Csock_svThread sv;
  sv.escucha = &fabrica;
  ASSERT_NE(0, sv.liseningThread(0, "127.0.0.1", 1, 41));
  const int tope = sv.maxConexiones();
  EXPECT_EQ((128 - 64) / 5, tope);
  EXPECT_THAT(log.lineas("Csock_svThread"),
              Contains("Limite de 12 conexiones por descriptores (limite del sistema 128)"));
  std::vector<std::unique_ptr<Csock_cl>> clientes;
  for (int i = 0; i < tope; ++i) {
    clientes.emplace_back(new Csock_cl);
    ASSERT_EQ(0, clientes.back()->conectar("127.0.0.1", sv.puerto())) << i;
    ASSERT_EQ("x#" + std::to_string(i + 1), pregunta(*clientes.back(), "x")) << i;
  }
  Csock_cl sobra;
  ASSERT_EQ(0, sobra.conectar("127.0.0.1", sv.puerto()));
  EXPECT_EQ(0, sobra.recibePackageMs(20000));
  EXPECT_FALSE(sobra.conectado());
  EXPECT_TRUE(log.espera("Conexion rechazada: limite de 12 conexiones", 20000));
}

namespace {

// Holds the accept thread in its first crea_proceso until suelta; each process notes the
// address its socket names.
class FabricaRetenida : public Cescucha_sock_sv {
public:
  struct Nota : Cproceso_cliente {
    FabricaRetenida* f = nullptr;
    void run() override {
      std::lock_guard<std::mutex> l(f->m);
      f->direcciones.push_back(sock->direccion());
      f->cv.notify_all();
    }
  };
  Cproceso_cliente* crea_proceso(int*) override {
    std::unique_lock<std::mutex> l(m);
    if (!retenida) {
      retenida = true;
      cv.notify_all();
      cv.wait(l, [&] { return suelta; });
    }
    Nota* p = new Nota;
    p->f = this;
    return p;
  }
  std::mutex m;
  std::condition_variable cv;
  bool retenida = false;
  bool suelta = false;
  std::vector<std::string> direcciones;
};

}   // namespace

// A connection reset by its peer before the listener took it is named, logged and counted
// by the address accept gave, not by an unknown one ("?").
TEST(CsockSvThreadAceptaTest, APeerThatResetBeforeItWasTakenIsNamedByAccept) {
  LogCapture log;
  FabricaRetenida f;
  Csock_svThread sv;
  sv.escucha = &f;
  ASSERT_NE(0, sv.liseningThread(0, "127.0.0.1", 1, 41));
  Csock_cl a;
  ASSERT_EQ(0, a.conectar("127.0.0.1", sv.puerto()));
  {
    std::unique_lock<std::mutex> l(f.m);
    ASSERT_TRUE(f.cv.wait_for(l, std::chrono::seconds(20), [&] { return f.retenida; }));
  }
  // Connected and reset while the listener is busy with the first one.
  mk_sock_t b = conectaDesde("127.0.0.1", sv.puerto());
  ASSERT_NE(b, MK_SOCK_INVALIDO);
  cierraConReset(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Where the system drops a reset connection before accept (Windows), only the first comes.
  std::vector<std::string> direcciones;
  {
    std::unique_lock<std::mutex> l(f.m);
    f.suelta = true;
    f.cv.notify_all();
    f.cv.wait_for(l, std::chrono::seconds(5), [&] { return f.direcciones.size() == 2; });
    direcciones = f.direcciones;
  }
  ASSERT_FALSE(direcciones.empty());
  for (const std::string& d : direcciones) EXPECT_EQ(d, "127.0.0.1");
  std::vector<std::string> aceptadas;
  for (const std::string& l : log.lineas("Csock_svThread"))
    if (l.rfind("Conexion aceptada de ", 0) == 0) aceptadas.push_back(l);
  EXPECT_EQ(aceptadas,
            std::vector<std::string>(direcciones.size(), "Conexion aceptada de 127.0.0.1"));
}
