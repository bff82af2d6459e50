// Package framing over real loopback connections. The far end of each connection is a
// socket accepted by a Csock_svThread and lent to the test by its connection process.
#include "Csock_cl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "C_error.h"
#include "Cb_file.h"
#include "C_proceso.h"
#include "Csock_svThread.h"
#include "testutil.h"

namespace {

using Reloj = std::chrono::steady_clock;

long long msDesde(Reloj::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Reloj::now() - t).count();
}

std::string cabecera(std::uint32_t n) {
  std::string c(4, '\0');
  for (int i = 0; i < 4; ++i)
    c[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return c;
}

std::string trama(const std::string& cuerpo) {
  return cabecera(static_cast<std::uint32_t>(cuerpo.size())) + cuerpo;
}

// Hands each accepted socket to the test; its process waits until the test lets it go or
// the server stops.
class Prestamo : public Cescucha_sock_sv {
public:
  struct Proceso : Cproceso_cliente {
    Prestamo* dueno;
    int* caida;
    void run() override { dueno->presta(sock, caida); }
  };

  Cproceso_cliente* crea_proceso(int* flag) override {
    Proceso* p = new Proceso;
    p->dueno = this;
    p->caida = flag;
    return p;
  }

  void presta(Csock_cl* s, int* caida) {
    std::unique_lock<std::mutex> l(m_);
    sock_ = s;
    caida_ = caida;
    cv_.notify_all();
    while (!suelto_ && !leeFlag(s->flag())) cv_.wait_for(l, std::chrono::milliseconds(10));
  }
  // The socket of the first connection, or null after ms.
  Csock_cl* espera(int ms, int** caida) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return sock_ != nullptr; });
    *caida = caida_;
    return sock_;
  }
  void suelta() {
    std::lock_guard<std::mutex> l(m_);
    suelto_ = true;
    cv_.notify_all();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  Csock_cl* sock_ = nullptr;
  int* caida_ = nullptr;
  bool suelto_ = false;
};

class CsockClTest : public ::testing::Test {
protected:
  void SetUp() override {
    sv_.escucha = &prestamo_;
    sv_.setMaxPackage(Csock_cl::kMaxPackage);   // both ends with a client's limits
    ASSERT_NE(0, sv_.liseningThread(0, "127.0.0.1", 1, 41));
    ASSERT_EQ(0, cli_.conectar("127.0.0.1", sv_.puerto()));
    srv_ = prestamo_.espera(10000, &caidaSrv_);
    ASSERT_NE(nullptr, srv_);
    srv_->setReposo(Csock_cl::kReposoDefecto);
    ASSERT_NE(nullptr, caidaSrv_);
    cli_.setFlagCaida(&caidaCli_);
  }
  void TearDown() override { prestamo_.suelta(); }

  // Receives until a package comes or ms pass.
  static bool recibe(Csock_cl& s, std::string* out, int ms = 10000) {
    auto t = Reloj::now();
    while (msDesde(t) < ms) {
      if (s.recibePackageMs(100)) {
        out->assign(s.buf(), static_cast<std::size_t>(s.len()));
        return true;
      }
      if (!s.conectado()) return false;
    }
    return false;
  }

  LogCapture log_;
  Prestamo prestamo_;   // outlives the server, whose threads use it
  Csock_svThread sv_;
  Csock_cl cli_;
  Csock_cl* srv_ = nullptr;   // the accepted end, used by this thread while lent
  int* caidaSrv_ = nullptr;   // the flag the server handed to the factory
  int caidaCli_ = 0;
};

TEST_F(CsockClTest, SendsWholePackagesOfEverySize) {
  // Around the single-call limit, a bulk block, and packages far larger than the socket
  // buffers, up to the largest allowed.
  const int tamanos[] = {0, 1, 4, 259, 51200, 65536, 65537, 1 << 20, Csock_cl::kMaxPackage};
  for (int n : tamanos) {
    std::string datos = bytesAzar(static_cast<std::size_t>(n), static_cast<std::uint32_t>(n + 7));
    int enviado = -1;
    std::thread t([&] { enviado = cli_.envia_package(datos.data(), n, 0); });
    std::string llegado;
    bool ok = recibe(*srv_, &llegado, 30000);
    t.join();
    EXPECT_EQ(1, enviado) << n;
    ASSERT_TRUE(ok) << n;
    EXPECT_EQ(static_cast<std::size_t>(n), llegado.size()) << n;
    EXPECT_TRUE(llegado == datos) << n;
  }
  // Back the other way, several in a row without waiting for the reader.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(1, srv_->envia_package("abc", 3 - i, 0));
  for (int i = 0; i < 3; ++i) {
    std::string llegado;
    ASSERT_TRUE(recibe(cli_, &llegado)) << i;
    EXPECT_EQ(std::string("abc", static_cast<std::size_t>(3 - i)), llegado) << i;
  }
  EXPECT_EQ(0, srv_->recibePackageMs(0));
  EXPECT_EQ(0, caidaCli_);
  EXPECT_EQ(0, *caidaSrv_);
}

TEST_F(CsockClTest, RefusesBadArgumentsWithoutBreaking) {
  char b[8] = {0};
  struct Caso {
    const char* nombre;
    const void* buf;
    int len;
    int flags;
  } casos[] = {
      // clang-format off
      {"negativo", b, -1, 0},
      {"sobre el limite", b, Csock_cl::kMaxPackage + 1, 0},
      {"sin bytes", nullptr, 4, 0},
      {"flags", b, 4, 1},
      // clang-format on
  };
  for (const Caso& c : casos) EXPECT_EQ(0, cli_.envia_package(c.buf, c.len, c.flags)) << c.nombre;
  EXPECT_TRUE(cli_.conectado());
  ASSERT_EQ(1, cli_.envia_package("ok", 2, 0));
  std::string llegado;
  ASSERT_TRUE(recibe(*srv_, &llegado));
  EXPECT_EQ("ok", llegado);
}

TEST_F(CsockClTest, ReassemblesSplitAndCoalescedPackages) {
  std::vector<std::string> cuerpos = {"uno", "", bytesAzar(70000, 3), "cuatro"};
  std::string flujo;
  for (const auto& c : cuerpos) flujo += trama(c);

  // Half a header, then half a body: nothing comes, and nothing is lost.
  ASSERT_EQ(1, cli_.enviaCrudo(flujo.data(), 2));
  EXPECT_EQ(0, srv_->recibePackageMs(50));
  ASSERT_EQ(1, cli_.enviaCrudo(flujo.data() + 2, 4));
  EXPECT_EQ(0, srv_->recibePackageMs(50));
  EXPECT_TRUE(srv_->conectado());

  // The last byte of the first package, then everything else in one go.
  std::string llegado;
  ASSERT_EQ(1, cli_.enviaCrudo(flujo.data() + 6, 1));
  ASSERT_TRUE(recibe(*srv_, &llegado));
  EXPECT_EQ(cuerpos[0], llegado);
  ASSERT_EQ(1, cli_.enviaCrudo(flujo.data() + 7, static_cast<int>(flujo.size() - 7)));
  for (std::size_t i = 1; i < cuerpos.size(); ++i) {
    ASSERT_TRUE(recibe(*srv_, &llegado)) << i;
    EXPECT_TRUE(llegado == cuerpos[i]) << i;
  }
  EXPECT_EQ(0, srv_->recibePackageMs(50));   // nothing left over

  // A whole stream byte by byte, read while it trickles in.
  int fallos = 0;
  std::thread goteo([&] {
    for (std::size_t i = 0; i < flujo.size(); ++i) {
      if (!cli_.enviaCrudo(flujo.data() + i, 1)) ++fallos;
      if (i % 256 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // 70000 one-byte sends take seconds where each call is a round trip to a broker process
  // (Wine's server): the bound only guards against a hang.
  for (std::size_t i = 0; i < cuerpos.size(); ++i) {
    EXPECT_TRUE(recibe(*srv_, &llegado, 120000)) << i;
    EXPECT_TRUE(llegado == cuerpos[i]) << i;
  }
  goteo.join();
  EXPECT_EQ(0, fallos);
  EXPECT_EQ(0, srv_->recibePackageMs(50));
  EXPECT_TRUE(srv_->conectado());
}

// Bulk data straight into the caller's memory: a long package comes begun and its rest
// lands in place byte for byte; short packages still come whole; a begun package that is
// not taken to the end is skipped by the next receive, and the framing holds.
TEST_F(CsockClTest, LongPackagesLandInTheCallersMemory) {
  const std::string largo = bytesAzar(3 * 1024 * 1024 + 5, 11);
  const std::string dejado = bytesAzar(200000, 12);
  const std::string flujo = trama("corto") + trama(largo) + trama(dejado) + trama("fin");
  std::thread t([&] { cli_.enviaCrudo(flujo.data(), static_cast<int>(flujo.size())); });

  auto hasta = Reloj::now();
  auto inicio = [&](int cabeza) {
    while (msDesde(hasta) < 30000)
      if (srv_->recibeInicioMs(cabeza, 100)) return true;
    return false;
  };
  ASSERT_TRUE(inicio(9));
  EXPECT_EQ("corto", std::string(srv_->buf(), static_cast<std::size_t>(srv_->len())));
  EXPECT_EQ(0, srv_->resto());

  ASSERT_TRUE(inicio(9));
  ASSERT_GE(srv_->len(), 9);
  EXPECT_EQ(static_cast<std::size_t>(srv_->len() + srv_->resto()), largo.size());
  std::string llegado(srv_->buf(), static_cast<std::size_t>(srv_->len()));
  std::vector<char> destino(static_cast<std::size_t>(srv_->resto()));
  std::size_t puesto = 0;
  while (srv_->resto() > 0 && msDesde(hasta) < 30000) {
    int r = srv_->recibeResto(destino.data() + puesto, 70000, 100);
    ASSERT_GE(r, 0);
    puesto += static_cast<std::size_t>(r);
  }
  llegado.append(destino.data(), puesto);
  EXPECT_TRUE(llegado == largo);

  ASSERT_TRUE(inicio(9));   // begun, and left: the next receive skips the rest of it
  EXPECT_EQ(static_cast<std::size_t>(srv_->len() + srv_->resto()), dejado.size());
  char poco[10];
  if (srv_->resto() > 0) {
    EXPECT_GT(srv_->recibeResto(poco, sizeof poco, 5000), 0);
  }
  std::string fin;
  ASSERT_TRUE(recibe(*srv_, &fin, 30000));
  EXPECT_EQ("fin", fin);
  t.join();
  EXPECT_TRUE(srv_->conectado());
  EXPECT_EQ(0, srv_->recibePackageMs(50));
}

// A queued package is never held back: it leaves in order with the next send (short or
// long, framed or raw), or before a receive waits, so a peer that answers only after
// seeing it still answers.
TEST_F(CsockClTest, AQueuedPackageLeavesWithTheNextSendOrBeforeAReceive) {
  const std::string largo = bytesAzar(200000, 5);
  EXPECT_EQ(0, srv_->encolaPackage(largo.data(), 65537));   // too long to queue
  struct Caso {
    const char* nombre;
    std::string siguiente;
    bool crudo;
  };
  const Caso casos[] = {{"corto", "flujo", false}, {"largo", largo, false}, {"crudo", "abc", true}};
  for (const Caso& c : casos) {
    ASSERT_EQ(1, srv_->encolaPackage("ok", 2)) << c.nombre;
    EXPECT_EQ(0, srv_->encolaPackage("otro", 4)) << c.nombre;   // one at a time
    int enviado = -1;
    std::thread t([&] {
      enviado = c.crudo ? srv_->enviaCrudo(trama(c.siguiente).data(),
                                           static_cast<int>(trama(c.siguiente).size()))
                        : srv_->envia_package(c.siguiente.data(),
                                              static_cast<int>(c.siguiente.size()), 0);
    });
    std::string a, b;
    EXPECT_TRUE(recibe(cli_, &a)) << c.nombre;
    EXPECT_TRUE(recibe(cli_, &b, 30000)) << c.nombre;
    t.join();
    EXPECT_EQ(1, enviado) << c.nombre;
    EXPECT_EQ("ok", a) << c.nombre;
    EXPECT_TRUE(b == c.siguiente) << c.nombre;
  }
  ASSERT_EQ(1, srv_->encolaPackage("pregunta", 8));
  std::thread t([&] {
    std::string q;
    if (recibe(cli_, &q) && q == "pregunta") cli_.envia_package("respuesta", 9, 0);
  });
  std::string r;
  EXPECT_TRUE(recibe(*srv_, &r));
  t.join();
  EXPECT_EQ("respuesta", r);
  EXPECT_TRUE(srv_->conectado());
}

// A file's bytes sent straight from the file, behind a header sent by hand, as the engine
// sends its data: a region from the middle arrives exact and the file's own position stays;
// a region past the file's end is never passed off as sent (the connection is broken). Where
// the platform cannot, nothing is sent and the connection is as it was.
TEST_F(CsockClTest, FileRegionsLeaveExactOrBreakTheConnection) {
  TempDir dir;
  const std::string datos = bytesAzar(3 * 1024 * 1024, 21);
  escribeFichero(dir.file("f"), datos);
  Cb_file f;
  ASSERT_TRUE(f.abre(dir.file("f").c_str(), 1, 0, 1));
  const int desde = 1000001, n = 2 * 1024 * 1024;
  ASSERT_EQ(1, srv_->enviaCrudo(cabecera(static_cast<std::uint32_t>(n)).data(), 4));
  int r = 0;
  std::thread t([&] {
    r = srv_->enviaFichero(f.handle, desde, n);
    if (r == -1) srv_->enviaCrudo(datos.data() + desde, n);   // not here: from memory
  });
  std::string llegado;
  EXPECT_TRUE(recibe(cli_, &llegado, 30000));
  t.join();
  EXPECT_TRUE(llegado == datos.substr(desde, static_cast<std::size_t>(n)));
  char primero[4];
  ASSERT_EQ(4, f.getNext_it(primero, 4));
  EXPECT_EQ(datos.substr(0, 4), std::string(primero, 4));
  const bool puede = r == 1;
  if (!puede) {
    EXPECT_EQ(-1, r);
  }

  ASSERT_EQ(1, srv_->enviaCrudo(cabecera(1000).data(), 4));
  const int corto =
      srv_->enviaFichero(f.handle, static_cast<std::int64_t>(datos.size()) - 10, 1000);
  EXPECT_EQ(puede ? 0 : -1, corto);
  EXPECT_EQ(!puede, srv_->conectado());
}

TEST_F(CsockClTest, GrowsTheBufferOnlyWithBytesThatArrived) {
  // A peer that announces the largest package but sends a few bytes of it.
  std::string trozo = cabecera(static_cast<std::uint32_t>(Csock_cl::kMaxPackage)) + "poco";
  ASSERT_EQ(1, cli_.enviaCrudo(trozo.data(), static_cast<int>(trozo.size())));
  EXPECT_EQ(0, srv_->recibePackageMs(100));
  EXPECT_TRUE(srv_->conectado());
  EXPECT_LT(srv_->capacidad(), 1024 * 1024);
  EXPECT_EQ(0, *caidaSrv_);
}

TEST_F(CsockClTest, ShrinksBackToItsRestingSizeAfterALargePackage) {
  // A lower limit of its own; the buffer goes back to rest after a large package, at the next
  // receive after a small one or when the connection idles.
  srv_->setMaxPackage(100000);
  srv_->setReposo(4096);
  std::string grande(90000, 'g');
  std::string llegado;
  for (int vuelta = 0; vuelta < 2; ++vuelta) {
    ASSERT_EQ(1, cli_.envia_package(grande.data(), static_cast<int>(grande.size()), 0));
    ASSERT_TRUE(recibe(*srv_, &llegado));
    EXPECT_EQ(grande, llegado);
    EXPECT_GT(srv_->capacidad(), 90000);
    if (vuelta == 0) {
      EXPECT_EQ(0, srv_->recibePackageMs(20));
    } else {
      ASSERT_EQ(1, cli_.envia_package("p", 1, 0));
      ASSERT_TRUE(recibe(*srv_, &llegado));
    }
    EXPECT_LE(srv_->capacidad(), 4096);
  }
  // One past the socket's limit breaks it before anything is reserved for it.
  std::string c = cabecera(100001) + "x";
  ASSERT_EQ(1, cli_.enviaCrudo(c.data(), static_cast<int>(c.size())));
  EXPECT_FALSE(recibe(*srv_, &llegado));
  EXPECT_TRUE(srv_->roto());
  EXPECT_LE(srv_->capacidad(), 4096);
}

TEST_F(CsockClTest, KeepsItsGrownBufferWhileLargePackagesKeepComing) {
  // A stream of packages just above the resting size: the buffer grows a few times and is
  // then kept, and the small package that ends the stream sends it back to rest.
  srv_->setReposo(4096);
  const int n = 300;
  const std::string grande(65537, 'g');
  std::thread emisor([&] {
    for (int i = 0; i < n; ++i)
      cli_.envia_package(grande.data(), static_cast<int>(grande.size()), 0);
    cli_.envia_package("fin", 3, 0);
  });
  const int antes = srv_->reservas();
  int llegados = 0;
  for (; llegados < n && srv_->recibePackageMs(10000) == 1; ++llegados)
    if (srv_->len() != static_cast<int>(grande.size())) break;
  emisor.join();
  EXPECT_EQ(n, llegados);
  EXPECT_LE(srv_->reservas() - antes, 12);
  ASSERT_EQ(1, srv_->recibePackageMs(10000));
  EXPECT_EQ("fin", std::string(srv_->buf(), static_cast<std::size_t>(srv_->len())));
  EXPECT_EQ(0, srv_->recibePackageMs(0));
  EXPECT_LE(srv_->capacidad(), 4096);
}

TEST_F(CsockClTest, BreaksOnALengthAboveTheLimit) {
  std::string c = cabecera(static_cast<std::uint32_t>(Csock_cl::kMaxPackage) + 1) + "x";
  ASSERT_EQ(1, cli_.enviaCrudo(c.data(), static_cast<int>(c.size())));
  std::string llegado;
  EXPECT_FALSE(recibe(*srv_, &llegado));
  EXPECT_TRUE(srv_->roto());
  EXPECT_FALSE(srv_->conectado());
  EXPECT_NE(0, leeFlag(caidaSrv_));
  EXPECT_LT(srv_->capacidad(), 1024 * 1024);
  EXPECT_EQ(0, srv_->recibePackageMs(0));
  EXPECT_EQ(0, srv_->envia_package("x", 1, 0));
  EXPECT_THAT(log_.lineas("Csock_cl"),
              ::testing::ElementsAre("Paquete demasiado grande: 16777217 bytes"));
}

TEST_F(CsockClTest, BreaksOnALengthThatLooksNegative) {
  std::string c = cabecera(0xffffffffu);
  ASSERT_EQ(1, cli_.enviaCrudo(c.data(), 4));
  std::string llegado;
  EXPECT_FALSE(recibe(*srv_, &llegado));
  EXPECT_TRUE(srv_->roto());
  EXPECT_NE(0, leeFlag(caidaSrv_));
}

TEST_F(CsockClTest, ReportsAPeerThatClosesAtOnce) {
  // What was sent before the close is still handed out, then the break shows.
  ASSERT_EQ(1, cli_.envia_package("adios", 5, 0));
  cli_.cierra();
  std::string llegado;
  ASSERT_TRUE(recibe(*srv_, &llegado));
  EXPECT_EQ("adios", llegado);

  auto t = Reloj::now();
  EXPECT_EQ(0, srv_->recibePackageMs(60000));
  EXPECT_LT(msDesde(t), 60000);   // the close ended the wait, not the clock
  EXPECT_FALSE(srv_->conectado());
  EXPECT_NE(0, leeFlag(caidaSrv_));
  t = Reloj::now();
  EXPECT_EQ(0, srv_->recibePackageMs(60000));
  EXPECT_LT(msDesde(t), 60000);
  EXPECT_EQ(0, cli_.envia_package("x", 1, 0));   // closed here: fails, raises nothing
  EXPECT_EQ(0, caidaCli_);
}

TEST_F(CsockClTest, SendFailsWhenThePeerStopsReading) {
  srv_->setEsperaEnvio(200);
  std::string bloque(1 << 20, 'z');
  int enviados = 0;
  while (enviados < 1000 && srv_->envia_package(bloque.data(), static_cast<int>(bloque.size()), 0))
    ++enviados;
  EXPECT_LT(enviados, 1000);   // a gigabyte never fits in loopback buffers
  EXPECT_TRUE(srv_->roto());
  EXPECT_NE(0, leeFlag(caidaSrv_));
  EXPECT_TRUE(cli_.conectado());
}

TEST_F(CsockClTest, StopFlagEndsLongWaits) {
  int parada = 0;
  cli_.setFlag(&parada);
  EXPECT_EQ(&parada, cli_.flag());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ponFlag(&parada, 1);
  });
  auto inicio = Reloj::now();
  EXPECT_EQ(0, cli_.recibePackageMs(60000));
  EXPECT_LT(msDesde(inicio), 60000);
  t.join();
  EXPECT_TRUE(cli_.conectado());   // stopping is not a break
  EXPECT_EQ(0, caidaCli_);

  // With the flag up nothing waits, but what arrives is still handed out.
  ASSERT_EQ(1, srv_->envia_package("hola", 4, 0));
  std::string llegado;
  ASSERT_TRUE(recibe(cli_, &llegado));
  EXPECT_EQ("hola", llegado);

  // A send that waits for a peer that does not read gives up as well, and breaks.
  cli_.setEsperaEnvio(60000);
  std::string bloque(1 << 20, 'p');
  inicio = Reloj::now();
  int enviados = 0;
  while (enviados < 1000 && cli_.envia_package(bloque.data(), static_cast<int>(bloque.size()), 0))
    ++enviados;
  EXPECT_LT(enviados, 1000);
  EXPECT_LT(msDesde(inicio), 60000);
  EXPECT_TRUE(cli_.roto());
  EXPECT_NE(0, caidaCli_);
}

TEST_F(CsockClTest, AttemptWaitIsSettable) {
  EXPECT_EQ(Csock_cl::kEsperaDefecto, cli_.espera());
  cli_.setEspera(20);
  EXPECT_EQ(20, cli_.espera());
  EXPECT_EQ(0, cli_.recibe_package(0));
  EXPECT_EQ(0, cli_.len());
  EXPECT_NE(nullptr, cli_.buf());
  ASSERT_EQ(1, srv_->envia_package("hola", 4, 0));
  int intentos = 0;
  while (!cli_.recibe_package(0) && ++intentos < 500) {
  }
  ASSERT_LT(intentos, 500);
  EXPECT_EQ("hola", std::string(cli_.buf(), static_cast<std::size_t>(cli_.len())));
}

// ---- conectar ----

TEST(CsockClConectarTest, ConnectsByLiteralAndByName) {
  LogCapture log;
  for (const char* direccion : {"127.0.0.1", "localhost"}) {
    Prestamo prestamo;
    Csock_svThread sv;
    sv.escucha = &prestamo;
    ASSERT_NE(0, sv.liseningThread(0, "127.0.0.1", 1, 41)) << direccion;
    Csock_cl cli;
    ASSERT_EQ(0, cli.conectar(direccion, sv.puerto())) << direccion;
    EXPECT_TRUE(cli.conectado()) << direccion;
    int* caida = nullptr;
    Csock_cl* srv = prestamo.espera(10000, &caida);
    ASSERT_NE(nullptr, srv) << direccion;
    ASSERT_EQ(1, cli.envia_package("hola", 4, 0)) << direccion;
    ASSERT_NE(0, srv->recibePackageMs(10000)) << direccion;
    EXPECT_EQ("hola", std::string(srv->buf(), static_cast<std::size_t>(srv->len()))) << direccion;
    prestamo.suelta();
  }
}

TEST(CsockClConectarTest, ConnectsToIPv6Loopback) {
  LogCapture log;
  Prestamo prestamo;
  Csock_svThread sv;
  sv.escucha = &prestamo;
  if (!sv.liseningThread(0, "::1", 1, 41)) {
    std::printf("Sin loopback IPv6 en esta maquina: prueba omitida\n");
    GTEST_SKIP() << "no IPv6 loopback";
  }
  Csock_cl cli;
  ASSERT_EQ(0, cli.conectar("::1", sv.puerto()));
  int* caida = nullptr;
  Csock_cl* srv = prestamo.espera(10000, &caida);
  ASSERT_NE(nullptr, srv);
  ASSERT_EQ(1, srv->envia_package("seis", 4, 0));
  ASSERT_NE(0, cli.recibePackageMs(10000));
  EXPECT_EQ("seis", std::string(cli.buf(), static_cast<std::size_t>(cli.len())));
  prestamo.suelta();
}

TEST(CsockClConectarTest, FailsOnAClosedPort) {
  LogCapture log;
  int puerto;
  {
    Csock_svThread sv;
    ASSERT_NE(0, sv.liseningThread(0, "127.0.0.1", 1, 41));
    puerto = sv.puerto();
  }
  C_error err;
  Csock_cl cli(nullptr, &err);
  EXPECT_EQ(-1, cli.conectar("127.0.0.1", puerto));
  EXPECT_FALSE(cli.conectado());
  EXPECT_EQ(1, err.veces());
  EXPECT_EQ(0, cli.recibePackageMs(0));
  EXPECT_EQ(0, cli.envia_package("x", 1, 0));
  EXPECT_EQ(-1, cli.conectar("127.0.0.1", 0));
  EXPECT_EQ(-1, cli.conectar("", 80));
}

}   // namespace
