// The server's resources under many downloads at once: the real listener and connection
// process on 127.0.0.1, clients written by hand that log in, ask for a large file and then
// read nothing (or little), so that every download stays in flight and holds what it holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrondelClient.h"
#include "BrondelManager.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "Csock_cl.h"
#include "Csock_svThread.h"
#include "DataTransfer.h"
#include "brondel_prueba.h"
#include "codigo_le.h"
#include "StrArray.h"
#include "protocolo.h"
#include "sistema_prueba.h"
#include "testutil.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const int kEsperaMs = 5000;

std::string paquete(std::int32_t id, std::size_t len) {
  std::string p(len, '\0');
  ponLeI32(&p[0], id);
  return p;
}

std::string login(const std::string& nombre, const std::string& clave) {
  std::string p = paquete(ID_PRESENTA, kLenPresenta);
  std::memcpy(&p[4 + 20], nombre.data(), nombre.size());
  std::memcpy(&p[4 + 52], clave.data(), clave.size());
  return p;
}

std::string pide(const std::string& ruta) {
  std::string p = paquete(ID_PIDE_FILE, kLenPideFile);
  std::memcpy(&p[4], ruta.data(), ruta.size());
  return p;
}

// How one client's try ended.
enum class Paso { kDescargando, kRechazada, kSinRespuesta, kLoginNo, kFicheroNo, kOtra };

const char* nombrePaso(Paso p) {
  switch (p) {
    case Paso::kDescargando:
      return "descargando";
    case Paso::kRechazada:
      return "conexion cerrada por el servidor";
    case Paso::kSinRespuesta:
      return "sin respuesta";
    case Paso::kLoginNo:
      return "login rechazado";
    case Paso::kFicheroNo:
      return "fichero rechazado (RESP_NO)";
    case Paso::kOtra:
      return "otra respuesta";
  }
  return "?";
}

// Logs in and asks for ruta; the stream that follows is left unread.
Paso empiezaDescarga(Csock_cl& c, int puerto, const std::string& ruta) {
  if (c.conectar("127.0.0.1", puerto) != 0) return Paso::kSinRespuesta;
  const std::string l = login("ana", "Secreta1");
  if (c.envia_package(l.data(), static_cast<int>(l.size()), 0) != 1) return Paso::kRechazada;
  if (!c.recibePackageMs(kEsperaMs)) return c.conectado() ? Paso::kSinRespuesta : Paso::kRechazada;
  if (c.len() != kLenRespuesta || leeLeI32(c.buf()) != RESP_OK) return Paso::kLoginNo;
  const std::string p = pide(ruta);
  if (c.envia_package(p.data(), static_cast<int>(p.size()), 0) != 1) return Paso::kRechazada;
  if (!c.recibePackageMs(kEsperaMs)) return c.conectado() ? Paso::kSinRespuesta : Paso::kRechazada;
  if (c.len() != kLenRespuesta) return Paso::kOtra;
  return leeLeI32(c.buf()) == RESP_OK ? Paso::kDescargando : Paso::kFicheroNo;
}

// On a logged-in connection: asks for ruta; the stream that follows is left unread.
Paso empiezaDescargaEn(Csock_cl& c, const std::string& ruta) {
  const std::string p = pide(ruta);
  if (c.envia_package(p.data(), static_cast<int>(p.size()), 0) != 1) return Paso::kRechazada;
  if (!c.recibePackageMs(kEsperaMs)) return c.conectado() ? Paso::kSinRespuesta : Paso::kRechazada;
  if (c.len() != kLenRespuesta) return Paso::kOtra;
  return leeLeI32(c.buf()) == RESP_OK ? Paso::kDescargando : Paso::kFicheroNo;
}

// First byte of the next package, 0 when none came.
char primerTipo(Csock_cl& c) {
  if (!c.recibePackageMs(kEsperaMs) || c.len() < 1) return 0;
  return c.buf()[0];
}

class BrondelManagerRecursosTest : public ::testing::Test {
protected:
  void SetUp() override {
    proveedor.agrega("ana", "Secreta1", dir.path());
    escribeFichero(dir.file("grande"), bytesAzar(8 * 1024 * 1024, 3));
  }

  // Sets the downloads' budget to one download's ring and takes it with a download whose
  // client reads nothing after its first record; also makes sub/a.txt to be listed.
  std::unique_ptr<Csock_cl> ocupaPresupuesto(int puerto) {
    const std::int64_t porHueco = (DataTransfer::kMaxBloque / kBloque) * kBloque;
    DataTransfer::setMemoriaAnillos(kBuffers * (porHueco + 5), 200);
    EXPECT_EQ(Cdir_manager::creaDirectorio(dir.file("sub").c_str(), nullptr), 1);
    escribeFichero(dir.file("sub/a.txt"), "a");
    std::unique_ptr<Csock_cl> lento(new Csock_cl);
    EXPECT_EQ(empiezaDescarga(*lento, puerto, "grande"), Paso::kDescargando);
    EXPECT_EQ(primerTipo(*lento), 'S');   // its ring is taken, and it reads nothing more
    return lento;
  }

  TempDir dir;
  LogCapture log;
  ProveedorPrueba proveedor;
};

// Under a low open-file limit, as many downloads as the connection limit lets in each hold
// their socket, their file and the user's root, and each was taken whole: no request for a
// file that exists is refused, no connection is left unaccepted, and the connections past
// the limit are refused as such. The server still serves afterwards.
TEST_F(BrondelManagerRecursosTest, DownloadsUpToTheConnectionLimitFitTheDescriptorLimit) {
  if (!limitaDescriptores(256)) GTEST_SKIP() << "no open-file limit to set here";
  ServidorPrueba servidor(&proveedor);
  ASSERT_TRUE(servidor.arranca());
  const int tope = servidor.sv().maxConexiones();
  std::vector<std::unique_ptr<Csock_cl>> clientes;
  int descargando = 0;
  int rechazadas = 0;
  for (int i = 0; i < 100; ++i) {
    std::unique_ptr<Csock_cl> c(new Csock_cl);
    const Paso p = empiezaDescarga(*c, servidor.puerto(), "grande");
    if (p == Paso::kDescargando) {
      ++descargando;
      clientes.push_back(std::move(c));
      continue;
    }
    ASSERT_EQ(p, Paso::kRechazada) << "cliente " << i << ": " << nombrePaso(p);
    ++rechazadas;
  }
  EXPECT_EQ(descargando, tope);
  EXPECT_EQ(rechazadas, 100 - tope);
  const std::vector<std::string> lineas = log.lineas("Csock_svThread");
  EXPECT_THAT(lineas,
              Contains("Conexion rechazada: limite de " + std::to_string(tope) + " conexiones"));
  for (const std::string& l : log.lineas()) EXPECT_THAT(l, Not(HasSubstr("Sin descriptores")));
  clientes.clear();   // the downloads end: their connections go
  for (int i = 0; i < 200 && servidor.sv().conexiones() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Csock_cl otro;
  EXPECT_EQ(empiezaDescarga(otro, servidor.puerto(), "grande"), Paso::kDescargando);
}

// A file or directory that still cannot be opened for lack of descriptors (here the whole
// table is taken by this process) is logged as such, the request is answered RESP_NO as any
// request that failed, and the conversation goes on: once descriptors are free again, the
// same requests are served on the same connection.
TEST_F(BrondelManagerRecursosTest, AnOpenWithoutDescriptorsIsLoggedAsSuchAndTheConversationGoesOn) {
  if (!limitaDescriptores(128)) GTEST_SKIP() << "no open-file limit to set here";
  ServidorPrueba servidor(&proveedor);
  ASSERT_TRUE(servidor.arranca());
  Csock_cl c;
  ASSERT_EQ(c.conectar("127.0.0.1", servidor.puerto()), 0);
  const std::string l = login("ana", "Secreta1");
  ASSERT_EQ(c.envia_package(l.data(), static_cast<int>(l.size()), 0), 1);
  ASSERT_TRUE(c.recibePackageMs(kEsperaMs));
  ASSERT_EQ(leeLeI32(c.buf()), RESP_OK);
  escribeFichero(dir.file("chico"), "hola");
  struct Caso {
    const char* nombre;
    std::int32_t id;
    const char* linea;
  };
  const Caso casos[] = {
      {"fichero", ID_PIDE_FILE, "Sin descriptores para abrir archivo: "},
      {"listado", ID_GET_FILES, "Sin descriptores para listar directorio: "},
  };
  for (const Caso& caso : casos) {
    // Every free descriptor taken. While none is free the test calls nothing that a
    // sanitizer may check by opening one (a virtual call): only the socket and memory.
    const std::string chico = dir.file("chico");
    std::string p = pide("chico");
    ponLeI32(&p[0], caso.id);
    log.limpia();
    std::vector<std::unique_ptr<Cb_file>> ocupados;
    ocupados.reserve(200);
    for (int i = 0; i < 200; ++i) {
      std::unique_ptr<Cb_file> f(new Cb_file);
      if (!f->abre(chico.c_str(), 1, 0, 1)) break;
      ocupados.push_back(std::move(f));
    }
    const bool lleno = ocupados.size() < 200u;
    const bool enviado = c.envia_package(p.data(), static_cast<int>(p.size()), 0) == 1;
    const bool respondido = enviado && c.recibePackageMs(kEsperaMs) != 0;
    const int largo = respondido ? c.len() : -1;
    const std::int32_t respuesta = largo == kLenRespuesta ? leeLeI32(c.buf()) : -1;
    ocupados.clear();
    ASSERT_TRUE(lleno) << caso.nombre;
    ASSERT_TRUE(respondido) << caso.nombre;
    ASSERT_EQ(largo, kLenRespuesta) << caso.nombre;
    EXPECT_EQ(respuesta, RESP_NO) << caso.nombre;
    bool vista = false;
    for (const std::string& t : log.lineas()) vista = vista || t.rfind(caso.linea, 0) == 0;
    EXPECT_TRUE(vista) << caso.nombre;
  }
  // Served again on the same connection: a listing of the root, then the small file.
  std::string p = pide("");
  ponLeI32(&p[0], ID_GET_FILES);
  ASSERT_EQ(c.envia_package(p.data(), static_cast<int>(p.size()), 0), 1);
  ASSERT_TRUE(c.recibePackageMs(kEsperaMs));
  EXPECT_EQ(leeLeI32(c.buf()), RESP_OK);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.recibePackageMs(kEsperaMs)) << i;
  EXPECT_EQ(empiezaDescargaEn(c, "chico"), Paso::kDescargando);
}

// The buffers of all downloads together stay within the process's budget: with room for
// three, three of many readers that take nothing get their stream, and each of the others
// waits its (short) turn and is then refused before any data, with a log line. Once the
// three are gone the room is there again.
TEST_F(BrondelManagerRecursosTest, RingBuffersOfAllDownloadsStayWithinTheirBudget) {
  // Ring of one download here: kBuffers buffers of whole blocks, up to the engine's group.
  const std::int64_t porHueco = (DataTransfer::kMaxBloque / kBloque) * kBloque;
  const std::int64_t anillo = kBuffers * (porHueco + 5);
  DataTransfer::setMemoriaAnillos(3 * anillo + anillo / 2, 200);
  ServidorPrueba servidor(&proveedor);
  ASSERT_TRUE(servidor.arranca());
  std::vector<std::unique_ptr<Csock_cl>> lentos;
  int conDatos = 0;
  int rechazadas = 0;
  for (int i = 0; i < 10; ++i) {
    std::unique_ptr<Csock_cl> c(new Csock_cl);
    ASSERT_EQ(empiezaDescarga(*c, servidor.puerto(), "grande"), Paso::kDescargando) << i;
    const char t = primerTipo(*c);
    if (t == 'S') {
      ++conDatos;
      lentos.push_back(std::move(c));   // reads nothing more
      continue;
    }
    ASSERT_EQ(t, 'A') << i;   // given up before the data
    ++rechazadas;
    const char cancela = 'C';   // answered as a receiver does; the server then ends it
    ASSERT_EQ(c->envia_package(&cancela, 1, 0), 1) << i;
  }
  EXPECT_EQ(conDatos, 3);
  EXPECT_EQ(rechazadas, 7);
  int lineas = 0;
  for (const std::string& l : log.lineas("DataTransfer"))
    if (l.rfind("Sin memoria para la transferencia (limite de ", 0) == 0) ++lineas;
  EXPECT_EQ(lineas, 7);
  lentos.clear();
  for (int i = 0; i < 400 && servidor.sv().conexiones() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Csock_cl otro;
  ASSERT_EQ(empiezaDescarga(otro, servidor.puerto(), "grande"), Paso::kDescargando);
  EXPECT_EQ(primerTipo(otro), 'S');
  DataTransfer::setMemoriaAnillos(0);
}

// Many downloads whose clients read nothing are cut at the least rate (here a high one over
// a short window, so that the test is quick), long before the stall limit: each says so in
// the log, and every connection goes, giving back what it held.
TEST_F(BrondelManagerRecursosTest, ManySlowReadersAreCutAtTheLeastRate) {
  DataTransfer::setVelocidadMinima(64 * 1024 * 1024, 500);
  // Larger than what the system's socket buffers take in, so that every sender stays in
  // the middle of its stream.
  escribeFichero(dir.file("enorme"), bytesAzar(32 * 1024 * 1024, 5));
  ServidorPrueba servidor(&proveedor);
  ASSERT_TRUE(servidor.arranca());
  const int kLentos = 10;
  std::vector<std::unique_ptr<Csock_cl>> lentos;
  for (int i = 0; i < kLentos; ++i) {
    std::unique_ptr<Csock_cl> c(new Csock_cl);
    ASSERT_EQ(empiezaDescarga(*c, servidor.puerto(), "enorme"), Paso::kDescargando) << i;
    lentos.push_back(std::move(c));
  }
  auto cortes = [&] {
    int n = 0;
    for (const std::string& l : log.lineas("DataTransfer"))
      if (l == "Transferencia demasiado lenta") ++n;
    return n;
  };
  for (int i = 0; i < 1200 && (cortes() < kLentos || servidor.sv().conexiones() > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cortes(), kLentos);
  EXPECT_EQ(servidor.sv().conexiones(), 0);
  EXPECT_THAT(log.lineas("DataTransfer"), Not(Contains("Transferencia estancada")));
  DataTransfer::setVelocidadMinima(0, 0);
}

}   // namespace

// A listing being sent counts with the downloads' buffers: while a download that its client
// does not read holds the whole budget, a listing is refused as one that failed (its
// conversation goes on); once the download has gone, the listing is served.
TEST_F(BrondelManagerRecursosTest, AListingCountsInTheBudgetOfTheDownloads) {
  ServidorPrueba servidor(&proveedor);
  ASSERT_TRUE(servidor.arranca());
  std::unique_ptr<Csock_cl> lento = ocupaPresupuesto(servidor.puerto());
  ASSERT_FALSE(HasFailure());
  Csock_cl b;
  const std::string l = login("ana", "Secreta1");
  ASSERT_EQ(b.conectar("127.0.0.1", servidor.puerto()), 0);
  ASSERT_EQ(b.envia_package(l.data(), static_cast<int>(l.size()), 0), 1);
  ASSERT_TRUE(b.recibePackageMs(kEsperaMs));
  ASSERT_EQ(leeLeI32(b.buf()), RESP_OK);
  std::string lista = paquete(ID_GET_FILES, kLenPideFile);
  std::memcpy(&lista[4], "sub", 3);
  auto pideLista = [&] {
    return b.envia_package(lista.data(), static_cast<int>(lista.size()), 0) == 1 &&
                   b.recibePackageMs(kEsperaMs) && b.len() == kLenRespuesta
               ? leeLeI32(b.buf())
               : -1;
  };
  EXPECT_EQ(pideLista(), RESP_NO);
  EXPECT_THAT(log.lineas("ProcClient"), Contains("Sin memoria para el listado"));
  lento.reset();
  int r = RESP_NO;
  for (int i = 0; i < 400 && r == RESP_NO; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = pideLista();
  }
  EXPECT_EQ(r, RESP_OK);
  DataTransfer::setMemoriaAnillos(0);
}

// A tree's listings count in the same budget, each while it is sent: while a download that
// its client does not read holds the whole budget, the tree is refused; once the download
// has gone, it is served.
TEST_F(BrondelManagerRecursosTest, ATreeCountsInTheBudgetOfTheDownloads) {
  ServidorPrueba servidor(&proveedor);
  ASSERT_TRUE(servidor.arranca());
  std::unique_ptr<Csock_cl> lento = ocupaPresupuesto(servidor.puerto());
  ASSERT_FALSE(HasFailure());
  BrondelClient b;
  b.setExtensiones(kExtArbol);
  ASSERT_TRUE(b.conecta("127.0.0.1", servidor.puerto()));
  ASSERT_TRUE(b.Presenta("ana", "Secreta1"));
  ASSERT_NE(b.extensiones() & kExtArbol, 0u);
  EXPECT_FALSE(b.pideArbol("sub"));
  EXPECT_THAT(log.lineas("ProcClient"), Contains("Sin memoria para el listado"));
  lento.reset();
  bool servido = false;
  for (int i = 0; i < 400 && !servido; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    servido = b.pideArbol("sub");
  }
  ASSERT_TRUE(servido);
  StrArray f, d;
  EXPECT_EQ(b.siguienteArbol(&f, &d), BrondelClient::kArbolListado);
  ASSERT_EQ(f.count(), 1);
  EXPECT_STREQ(f.get(0), "a.txt");
  EXPECT_EQ(b.siguienteArbol(&f, &d), BrondelClient::kArbolAcabado);
  DataTransfer::setMemoriaAnillos(0);
}
