// The protocol's extensions (docs/PROTOCOL.md, section 4) over real loopback connections:
// every pairing of a client and a server that do or do not speak them, batches, resume, and
// a hostile server that grants them and then breaks their rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BrondelCliente.h"
#include "BrondelClient.h"
#include "BrondelManager.h"
#include "Csock_cl.h"
#include "DataTransfer.h"
#include "Cdir_manager.h"
#include "Csock_svThread.h"
#include "brondel_prueba.h"
#include "protocolo.h"
#include "servidor_guion.h"
#include "StrArray.h"
#include "servidor_hostil.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const char* const kIp = "127.0.0.1";

std::string hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (!r.empty()) r += ' ';
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

int cuenta(const std::vector<std::string>& lineas, const std::string& prefijo) {
  return static_cast<int>(std::count_if(lineas.begin(), lineas.end(), [&](const std::string& l) {
    return l.compare(0, prefijo.size(), prefijo) == 0;
  }));
}

// Files whose name ends in ".parcial" below dir.
int parciales(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(fs::u8path(dir))) {
    const std::string s = e.path().filename().u8string();
    if (s.size() > 8 && s.compare(s.size() - 8, 8, ".parcial") == 0) ++n;
  }
  return n;
}

// The real server, granting the given extensions (0: as a server that knows none).
class ServidorExt : public Cescucha_sock_sv, public Crespuesta_rechazo {
public:
  ServidorExt(IDataUserProvider* p, std::uint32_t ext) : provider_(p), ext_(ext) {
    sv_.escucha = this;
    sv_.setRespuestaRechazo(this);
  }
  bool arranca() { return sv_.liseningThread(0, kIp, 1, 41) != 0; }
  int puerto() const { return sv_.puerto(); }
  int conexiones() { return sv_.conexiones(); }
  Cproceso_cliente* crea_proceso(int* flag) override {
    BrondelManager* m = new BrondelManager;
    m->provider = provider_;
    m->disconnectFlag = flag;
    m->setExtensiones(ext_);
    if (pausaMs >= 0) m->setPausaRechazo(pausaMs);
    if (prefijoPorMinuto >= 0) m->setPrefijoPorMinuto(prefijoPorMinuto);
    return m;
  }
  int respuestaRechazo(const char* paquete, int len, int motivo, char* respuesta, int n) override {
    const std::int32_t limite =
        motivo == Csock_svThread::kRechazoPorDireccion ? kLimitePorDireccion : kLimiteTotal;
    return BrondelManager::respuestaLimite(paquete, len, limite, ext_, respuesta, n);
  }
  // At most n connections from one address, at most total in all.
  void limita(int n, int total) {
    sv_.setMaxPorDireccion(n);
    sv_.setMaxConexiones(total);
  }
  int pausaMs = -1;                     // the refusal's pause; -1: the default
  std::int64_t prefijoPorMinuto = -1;   // -1: the default

private:
  IDataUserProvider* provider_;
  std::uint32_t ext_;
  Csock_svThread sv_;
};

// Records each file's result of a batch; cancels once corta files are done (-1: never).
struct OyenteLote : BrondelLoteLisener {
  std::vector<std::pair<std::size_t, int>> fines;
  int corta = -1;
  void finFichero(std::size_t i, bool ok, int fallo) override {
    EXPECT_EQ(ok, fallo == BrondelClient::kFalloNinguno);
    fines.emplace_back(i, fallo);
  }
  bool cancelLote() override { return corta >= 0 && static_cast<int>(fines.size()) >= corta; }
};

struct Pareja {
  const char* name;
  std::uint32_t cliente;    // what the client asks for
  std::uint32_t servidor;   // what the server grants
};
void PrintTo(const Pareja& p, std::ostream* os) { *os << p.name; }
const Pareja kParejas[] = {
    {"new client, new server", kExtTodas, kExtTodas},
    {"new client, old server", kExtTodas, 0},
    {"old client, new server", 0, kExtTodas},
};

class ExtensionesTest : public ::testing::TestWithParam<Pareja> {
protected:
  void SetUp() override {
    fs::create_directories(raiz() + "sub");
    fs::create_directories(dir.path() + "/cli");
    prov.agrega("ana", "clave1", raiz());
  }
  std::string raiz() const { return dir.path() + "/srv/"; }
  std::string local(const std::string& n) const { return dir.path() + "/cli/" + n; }
  void entra(ServidorExt& srv, BrondelClient& c, std::uint32_t pide) {
    ASSERT_TRUE(srv.arranca());
    c.setExtensiones(pide);
    ASSERT_TRUE(c.conecta(kIp, srv.puerto()));
    ASSERT_TRUE(c.Presenta("ana", "clave1"));
  }
  LogCapture log;
  TempDir dir;
  ProveedorPrueba prov;
};

// Raw probes to the real server: the plain conversation byte for byte, and the extended
// answer only to the exact extended form.
TEST(ExtensionesProbeTest, OnlyTheExactExtendedProbeGetsTheExtendedAnswer) {
  LogCapture log;
  ProveedorPrueba prov;
  const std::string marca = "BRX1";
  const std::string plano = "02 00 00 00";
  struct Caso {
    const char* name;
    std::uint32_t servidor;
    std::string probe;
    std::string respuesta;
  } casos[] = {
      {"plain ID_OK", kExtTodas, paqueteInt(ID_OK), plano},
      {"ID_OK with other bytes behind", kExtTodas, paqueteInt(ID_OK, "ABCD" + hostil::le(3, 4)),
       plano},
      {"ID_OK with the marker alone", kExtTodas, paqueteInt(ID_OK, marca), plano},
      {"ID_OK with the marker and more", kExtTodas, paqueteInt(ID_OK, marca + hostil::le(3, 8)),
       plano},
      {"extended probe, extensions off", 0, paqueteInt(ID_OK, marca + hostil::le(3, 4)), plano},
      {"extended probe", kExtTodas, paqueteInt(ID_OK, marca + hostil::le(3, 4)),
       "02 00 00 00 42 52 58 31 03 00 00 00"},
      {"extended probe, unknown bits", kExtTodas, paqueteInt(ID_OK, marca + hostil::le(0xF01, 4)),
       "02 00 00 00 42 52 58 31 01 00 00 00"},
      {"extended probe, one granted", kExtLote, paqueteInt(ID_OK, marca + hostil::le(3, 4)),
       "02 00 00 00 42 52 58 31 01 00 00 00"},
  };
  for (const Caso& c : casos) {
    ServidorExt srv(&prov, c.servidor);
    ASSERT_TRUE(srv.arranca());
    Csock_cl s;
    ASSERT_EQ(s.conectar(kIp, srv.puerto()), 0) << c.name;
    ASSERT_TRUE(enviaPaquete(&s, c.probe)) << c.name;
    ASSERT_TRUE(esperaPaquete(&s, 10000)) << c.name;
    EXPECT_EQ(hex(std::string(s.buf(), static_cast<std::size_t>(s.len()))), c.respuesta) << c.name;
  }
}

// The next package from the server as hex, "nada" when none came.
std::string recibeHex(Csock_cl* s) {
  return esperaPaquete(s, 10000) ? hex(std::string(s->buf(), static_cast<std::size_t>(s->len())))
                                 : std::string("nada");
}

// The login package's body (the 84-byte DataUser record) for "ana" with key "clave1".
std::string presentaAna() {
  std::string u(84, '\0');
  u.replace(20, 3, "ana");
  u.replace(52, 6, "clave1");
  return u;
}

// Connects s to the real server on puerto, asks for pide in the probe and logs in as "ana":
// both answers checked byte for byte.
void entraCrudo(Csock_cl* s, int puerto, std::uint32_t pide) {
  ASSERT_EQ(s->conectar(kIp, puerto), 0);
  ASSERT_TRUE(enviaPaquete(s, paqueteInt(ID_OK, "BRX1" + hostil::le(pide, 4))));
  EXPECT_EQ(recibeHex(s), "02 00 00 00 42 52 58 31 " + hex(hostil::le(pide & kExtTodas, 4)));
  ASSERT_TRUE(enviaPaquete(s, paqueteInt(ID_PRESENTA, presentaAna())));
  EXPECT_EQ(recibeHex(s), "02 00 00 00");
}

// The bytes of docs/PROTOCOL.md's examples of a batch and a resume, from the real server.
TEST(ExtensionesProbeTest, BatchAndResumeHaveTheirWireLayout) {
  LogCapture log;
  TempDir dir;
  ProveedorPrueba prov;
  prov.agrega("ana", "clave1", dir.path());
  escribeFichero(dir.path() + "/a.txt", "hola!");
  ServidorExt srv(&prov, kExtTodas);
  ASSERT_TRUE(srv.arranca());
  Csock_cl s;
  entraCrudo(&s, srv.puerto(), kExtLote | kExtDesde);
  if (HasFatalFailure()) return;
  auto recibe = [&]() { return recibeHex(&s); };
  auto campo = [](const std::string& t) { return t + std::string(256 - t.size(), '\0'); };
  ASSERT_TRUE(enviaPaquete(
      &s, paqueteInt(ID_PIDE_LOTE, hostil::le(2, 4) + campo("a.txt") + campo("nada"))));
  EXPECT_EQ(recibe(), "02 00 00 00 00 00 00 00");
  EXPECT_EQ(recibe(), "53 05 00 00 00 00 00 00 00");
  EXPECT_EQ(recibe(), "44 68 6F 6C 61 21");
  EXPECT_EQ(recibe(), "45 AB E9 0C 4E 4B 40 23 F3");
  EXPECT_EQ(recibe(), "00 00 00 00 01 00 00 00");
  ASSERT_TRUE(enviaPaquete(&s, "K"));
  const std::string ho = "ho";
  ASSERT_TRUE(
      enviaPaquete(&s, paqueteInt(ID_PIDE_DESDE, campo("a.txt") + hostil::le(2, 8) +
                                                     hostil::le(XXH3_64bits(ho.data(), 2), 8))));
  EXPECT_EQ(recibe(), "02 00 00 00 02 00 00 00 00 00 00 00");
  EXPECT_EQ(recibe(), "53 03 00 00 00 00 00 00 00");
  EXPECT_EQ(recibe(), "44 6C 61 21");
  EXPECT_EQ(recibe(), "45 AB E9 0C 4E 4B 40 23 F3");
  ASSERT_TRUE(enviaPaquete(&s, "K"));
  // Another prefix: told, and the conversation goes on.
  ASSERT_TRUE(enviaPaquete(
      &s, paqueteInt(ID_PIDE_DESDE, campo("a.txt") + hostil::le(2, 8) + hostil::le(1, 8))));
  EXPECT_EQ(recibe(), "03 00 00 00");
  ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_OK)));
  EXPECT_EQ(recibe(), "02 00 00 00");
  ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_DESCONECTA)));
  ASSERT_TRUE(log.espera("Se desconecta proceso", 10000));
  EXPECT_EQ(cuenta(log.lineas("ProcClient"), "Descarga archivo Exitosa"), 2);
}

// Checking a resume's prefix reads it from the file: one connection reads at most about the
// cap per minute that way. A request that comes once the minute's reading has reached the
// cap is refused and the conversation goes on; a longer prefix than the cap is still checked
// when it comes first.
TEST(ExtensionesProbeTest, ResumePrefixesReadPerMinuteAreCapped) {
  LogCapture log;
  TempDir dir;
  ProveedorPrueba prov;
  prov.agrega("ana", "clave1", dir.path());
  const std::string datos = bytesAzar(3 * 1024 * 1024, 5);
  escribeFichero(dir.path() + "/a.bin", datos);
  ServidorExt srv(&prov, kExtTodas);
  srv.prefijoPorMinuto = 1024 * 1024;
  ASSERT_TRUE(srv.arranca());
  Csock_cl s;
  entraCrudo(&s, srv.puerto(), kExtDesde);
  if (HasFatalFailure()) return;
  auto campo = [](const std::string& t) { return t + std::string(256 - t.size(), '\0'); };
  const std::size_t desde = 2 * 1024 * 1024;
  const std::string pide =
      paqueteInt(ID_PIDE_DESDE, campo("a.bin") + hostil::le(desde, 8) +
                                    hostil::le(XXH3_64bits(datos.data(), desde), 8));
  // The first, twice the cap: checked and served to the end.
  ASSERT_TRUE(enviaPaquete(&s, pide));
  EXPECT_EQ(recibeHex(&s), "02 00 00 00 " + hex(hostil::le(desde, 8)));
  std::string tipo;
  while (esperaPaquete(&s, 10000) && (tipo = std::string(s.buf(), 1)) != "E") {
  }
  ASSERT_EQ(tipo, "E");
  ASSERT_TRUE(enviaPaquete(&s, "K"));
  // The second within the minute: refused, and nothing of the file read for it.
  ASSERT_TRUE(enviaPaquete(&s, pide));
  EXPECT_EQ(recibeHex(&s), "00 00 00 00");
  ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_OK)));
  EXPECT_EQ(recibeHex(&s), "02 00 00 00") << "the conversation goes on";
  EXPECT_EQ(cuenta(log.lineas("ProcClient"), "Limite de lectura de prefijos por minuto superado"),
            1);
}

// The bytes of docs/PROTOCOL.md's example of a tree, from the real server: the listing of the
// directory asked for, then of each directory below it depth first, then the end.
TEST(ExtensionesProbeTest, TreeHasItsWireLayout) {
  LogCapture log;
  TempDir dir;
  ProveedorPrueba prov;
  prov.agrega("ana", "clave1", dir.path());
  escribeFichero(dir.path() + "/a.txt", "hola!");
  fs::create_directories(dir.path() + "/d/f");
  escribeFichero(dir.path() + "/d/e.txt", "");
  ServidorExt srv(&prov, kExtTodas);
  ASSERT_TRUE(srv.arranca());
  Csock_cl s;
  entraCrudo(&s, srv.puerto(), kExtArbol);
  if (HasFatalFailure()) return;
  auto recibe = [&]() { return recibeHex(&s); };
  ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_GET_ARBOL, std::string(256, '\0'))));
  EXPECT_EQ(recibe(), "02 00 00 00");
  EXPECT_EQ(recibe(), "01 00 00 00");   // the root: a.txt; d
  EXPECT_EQ(recibe(), "61 2E 74 78 74 00");
  EXPECT_EQ(recibe(), "01 00 00 00");
  EXPECT_EQ(recibe(), "64 00");
  EXPECT_EQ(recibe(), "01 00 00 00");   // d: e.txt; f
  EXPECT_EQ(recibe(), "65 2E 74 78 74 00");
  EXPECT_EQ(recibe(), "01 00 00 00");
  EXPECT_EQ(recibe(), "66 00");
  EXPECT_EQ(recibe(), "00 00 00 00");   // d/f: nothing
  EXPECT_EQ(recibe(), "");
  EXPECT_EQ(recibe(), "00 00 00 00");
  EXPECT_EQ(recibe(), "");
  EXPECT_EQ(recibe(), "FE FF FF FF");   // the end
  // A refused directory, and the conversation goes on.
  ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_GET_ARBOL, "nada" + std::string(252, '\0'))));
  EXPECT_EQ(recibe(), "00 00 00 00");
  ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_OK)));
  EXPECT_EQ(recibe(), "02 00 00 00");
}

// What the server does not list in a tree, and nothing below it: a directory more than 64
// levels below the one asked for, and one whose path would pass the path field (which its
// own request could not name either).
TEST(ExtensionesProbeTest, ATreeStopsWhereItsOwnRequestsCouldNotReach) {
  LogCapture log;
  TempDir dir;
  ProveedorPrueba prov;
  prov.agrega("ana", "clave1", dir.path());
  std::string hondo = dir.path() + "/h";
  for (int i = 0; i < kMaxProfundidadArbol + 1; ++i) hondo += "/h";   // 66 levels
  std::error_code ec;
  fs::create_directories(hondo + "/h", ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string largo(250 - dir.path().size(), 'l');
  fs::create_directories(dir.path() + "/" + largo + "/dentro", ec);
  const bool hayLargo = !ec;   // a path this long may be more than the system takes
  ServidorExt srv(&prov, kExtTodas);
  BrondelClient c;
  ASSERT_TRUE(srv.arranca());
  c.setExtensiones(kExtArbol);
  ASSERT_TRUE(c.conecta(kIp, srv.puerto()));
  ASSERT_TRUE(c.Presenta("ana", "clave1"));
  ASSERT_TRUE(c.pideArbol(""));
  std::vector<int> r;
  StrArray f, d;
  for (int x = 0; (x = c.siguienteArbol(&f, &d)) >= 0;) r.push_back(x);
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloNinguno);
  // The root, h and 64 levels below it, the 65th not listed; the long one, its dentro not.
  std::vector<int> esperado(1 + 1 + kMaxProfundidadArbol - 1, 1);
  esperado.push_back(0);
  if (hayLargo) {
    esperado.push_back(1);
    esperado.push_back(0);
  }
  EXPECT_EQ(r, esperado);
  EXPECT_TRUE(c.enviaOk());
}

// A client asks for a tree and takes its listings: each one as listaDir gives it, in the
// order of a depth-first walk by byte value; where the server does not grant it, nothing is
// sent and the directories are listed one by one.
TEST_P(ExtensionesTest, TreeInEveryPairing) {
  const Pareja& p = GetParam();
  for (const char* d : {"sub/a/x", "sub/b", "vacio", "z"}) fs::create_directories(raiz() + d);
  escribeFichero(raiz() + "uno.txt", "1");
  escribeFichero(raiz() + "sub/a/dos.txt", "2");
  escribeFichero(raiz() + "sub/b/tres.txt", "3");
  ServidorExt srv(&prov, p.servidor);
  BrondelClient c;
  entra(srv, c, p.cliente);
  // The walk one listing at a time: each directory as "path: files | subdirectories".
  auto texto = [](const std::string& ruta, const StrArray& f, const StrArray& d) {
    std::string r = ruta + ":";
    for (int i = 0; i < f.count(); ++i) r += std::string(" ") + f.get(i);
    r += " |";
    for (int i = 0; i < d.count(); ++i) r += std::string(" ") + d.get(i);
    return r;
  };
  std::vector<std::string> uno;
  std::vector<std::string> pendientes = {""};
  while (!pendientes.empty()) {
    const std::string r = pendientes.back();
    pendientes.pop_back();
    StrArray f, d;
    ASSERT_TRUE(c.listaDir(r.c_str(), &f, &d)) << r;
    uno.push_back(texto(r, f, d));
    for (int i = d.count() - 1; i >= 0; --i)
      pendientes.push_back((r.empty() ? "" : r + "/") + d.get(i));
  }
  const bool concedido = (p.cliente & p.servidor & kExtArbol) != 0;
  if (!concedido) {
    EXPECT_FALSE(c.pideArbol(""));
    EXPECT_EQ(c.getFallo(), BrondelClient::kFalloArgumento);
    EXPECT_TRUE(c.enviaOk()) << "nothing was sent";
    return;
  }
  ASSERT_TRUE(c.pideArbol(""));
  std::vector<std::string> arbol;
  StrArray f, d;
  int r;
  while ((r = c.siguienteArbol(&f, &d)) == 1) arbol.push_back(texto("", f, d));
  EXPECT_EQ(r, -1);
  ASSERT_EQ(arbol.size(), uno.size());
  for (std::size_t i = 0; i < uno.size(); ++i)
    EXPECT_EQ(arbol[i], uno[i].substr(uno[i].find(':'))) << i;
  EXPECT_FALSE(c.pideArbol("uno.txt")) << "not a directory";
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloRechazo);
  EXPECT_TRUE(c.enviaOk()) << "the conversation goes on";
}

// A user store that cannot answer now (a database past its bound, or down).
class AlmacenCaido : public IDataUserProvider, public IBuscadorUsuarios {
public:
  bool getDataUser(DataUser*, char*) override { return false; }
  bool getServer(char*, int*) override { return false; }
  Busqueda buscaUsuario(DataUser*, char*, char*) override { return Busqueda::noDisponible; }
};

// A login the store cannot check, byte for byte from the real server: RESP_REINTENTA only to
// a client that asked for it and was granted it, the plain RESP_NO to every other; the
// connection ends after either, and the log line is the same.
TEST(ExtensionesProbeTest, ALoginTheStoreCannotCheckIsToldOnlyWhereGranted) {
  LogCapture log;
  AlmacenCaido caido;
  const std::string marca = "BRX1";
  struct Caso {
    const char* name;
    std::uint32_t servidor;
    std::string probe;
    std::string respuesta;   // to the login
  } casos[] = {
      {"plain probe", kExtTodas, paqueteInt(ID_OK), "00 00 00 00"},
      {"extended probe without it", kExtTodas,
       paqueteInt(ID_OK, marca + hostil::le(kExtTodas & ~kExtReintenta, 4)), "00 00 00 00"},
      {"extensions off", 0, paqueteInt(ID_OK, marca + hostil::le(kExtTodas, 4)), "00 00 00 00"},
      {"server grants others", kExtLote | kExtDesde,
       paqueteInt(ID_OK, marca + hostil::le(kExtTodas, 4)), "00 00 00 00"},
      {"asked and granted", kExtTodas, paqueteInt(ID_OK, marca + hostil::le(kExtReintenta, 4)),
       "04 00 00 00"},
  };
  const std::string u = presentaAna();
  for (const Caso& c : casos) {
    log.limpia();
    ServidorExt srv(&caido, c.servidor);
    srv.pausaMs = 50;
    ASSERT_TRUE(srv.arranca());
    Csock_cl s;
    ASSERT_EQ(s.conectar(kIp, srv.puerto()), 0) << c.name;
    ASSERT_TRUE(enviaPaquete(&s, c.probe)) << c.name;
    ASSERT_TRUE(esperaPaquete(&s, 10000)) << c.name;
    ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_PRESENTA, u))) << c.name;
    EXPECT_EQ(recibeHex(&s), c.respuesta) << c.name;
    EXPECT_EQ(recibeHex(&s), "nada") << c.name << ": the connection ends";
    EXPECT_FALSE(s.conectado()) << c.name;
    ASSERT_TRUE(log.espera("Se desconecta proceso", 10000)) << c.name;
    EXPECT_EQ(cuenta(log.lineas("ProcClient"), "Base de usuarios no disponible para usuario ana"),
              1)
        << c.name;
    EXPECT_EQ(cuenta(log.lineas("ProcClient"), "Error al pillar datos de usuario: ana"), 1)
        << c.name;
  }
}

// The same login through both clients in every pairing: told apart from a refusal only
// where both sides speak the extension; the connection closed after it.
TEST_P(ExtensionesTest, ALoginTheStoreCannotCheckInEveryPairing) {
  const Pareja& p = GetParam();
  AlmacenCaido caido;
  ServidorExt srv(&caido, p.servidor);
  srv.pausaMs = 50;
  ASSERT_TRUE(srv.arranca());
  const bool dicho = (p.cliente & p.servidor & kExtReintenta) != 0;
  BrondelClient c;
  c.setExtensiones(p.cliente);
  ASSERT_TRUE(c.conecta(kIp, srv.puerto()));
  EXPECT_EQ((c.extensiones() & kExtReintenta) != 0, dicho);
  EXPECT_FALSE(c.Presenta("ana", "clave1"));
  EXPECT_EQ(c.getFallo(), dicho ? BrondelClient::kFalloNoDisponible : BrondelClient::kFalloRechazo);
  if (dicho) {
    EXPECT_FALSE(c.enviaOk()) << "closed";
  }

  brondel::Opciones o;
  o.extensiones = p.cliente != 0;
  brondel::Cliente cl(o);
  brondel::Resultado r = cl.abre(kIp, srv.puerto(), "ana", "clave1");
  EXPECT_EQ(cl.extensiones().reintenta, dicho);
  EXPECT_EQ(r.fallo, dicho ? brondel::Fallo::kNoDisponible : brondel::Fallo::kRechazado);
  EXPECT_FALSE(cl.abierto());
  EXPECT_FALSE(r.texto.empty());
}

// A connection refused for a limit: told which, in place of a close without a byte, only to
// a probe that asked for it from a server that grants it; every other probe sees exactly
// the close it saw before.
TEST(ExtensionesProbeTest, ARefusalForALimitIsToldOnlyWhereAsked) {
  LogCapture log;
  ProveedorPrueba prov;
  const std::string marca = "BRX1";
  struct Caso {
    const char* name;
    std::uint32_t servidor;
    int porDireccion, total;
    std::string probe;
    std::string respuesta;
  } casos[] = {
      {"plain probe", kExtTodas, 1, 100, paqueteInt(ID_OK), "nada"},
      {"an older client's extended probe", kExtTodas, 1, 100,
       paqueteInt(ID_OK, marca + hostil::le(kExtTodas & ~kExtLimite, 4)), "nada"},
      {"extensions off", 0, 1, 100, paqueteInt(ID_OK, marca + hostil::le(kExtTodas, 4)), "nada"},
      {"not a probe", kExtTodas, 1, 100, paqueteInt(ID_PRESENTA, presentaAna()), "nada"},
      {"asked: the limit per address", kExtTodas, 1, 100,
       paqueteInt(ID_OK, marca + hostil::le(kExtTodas, 4)), "05 00 00 00 01 00 00 00"},
      {"asked: the connection limit", kExtTodas, 100, 1,
       paqueteInt(ID_OK, marca + hostil::le(kExtLimite, 4)), "05 00 00 00 02 00 00 00"},
  };
  for (const Caso& c : casos) {
    ServidorExt srv(&prov, c.servidor);
    srv.limita(c.porDireccion, c.total);
    ASSERT_TRUE(srv.arranca());
    Csock_cl primera;   // holds the one place
    ASSERT_EQ(primera.conectar(kIp, srv.puerto()), 0) << c.name;
    ASSERT_TRUE(enviaPaquete(&primera, paqueteInt(ID_OK))) << c.name;
    ASSERT_TRUE(esperaPaquete(&primera, 10000)) << c.name;
    Csock_cl s;
    ASSERT_EQ(s.conectar(kIp, srv.puerto()), 0) << c.name;
    ASSERT_TRUE(enviaPaquete(&s, c.probe)) << c.name;
    EXPECT_EQ(recibeHex(&s), c.respuesta) << c.name;
    EXPECT_EQ(recibeHex(&s), "nada") << c.name << ": closed";
    EXPECT_FALSE(s.conectado()) << c.name;
  }
}

// Both clients against a server whose one place is taken, in every pairing: the limit is
// told apart only where both sides speak the extension.
TEST_P(ExtensionesTest, ARefusalForALimitInEveryPairing) {
  const Pareja& p = GetParam();
  ServidorExt srv(&prov, p.servidor);
  srv.limita(1, 100);
  ASSERT_TRUE(srv.arranca());
  Csock_cl primera;
  ASSERT_EQ(primera.conectar(kIp, srv.puerto()), 0);
  ASSERT_TRUE(enviaPaquete(&primera, paqueteInt(ID_OK)));
  ASSERT_TRUE(esperaPaquete(&primera, 10000));
  const bool dicho = (p.cliente & p.servidor & kExtLimite) != 0;
  BrondelClient c;
  c.setExtensiones(p.cliente);
  EXPECT_FALSE(c.conecta(kIp, srv.puerto()));
  EXPECT_EQ(c.getFallo() == BrondelClient::kFalloLimite, dicho);
  EXPECT_EQ(c.getLimite(), dicho ? kLimitePorDireccion : 0);

  brondel::Opciones o;
  o.extensiones = p.cliente != 0;
  brondel::Cliente cl(o);
  brondel::Resultado r = cl.conecta(kIp, srv.puerto());
  EXPECT_EQ(r.fallo == brondel::Fallo::kLimite, dicho) << r.texto;
  if (dicho) {
    EXPECT_EQ(r.conexion, brondel::Conexion::kLimiteDireccion);
    EXPECT_THAT(r.texto, ::testing::HasSubstr("too many connections from this address"));
  }
}

// Readers that take nothing of a batch or a resume are cut at the least rate, as the
// engine's are, long before any stall limit.
TEST(ExtensionesProbeTest, SlowReadersOfABatchOrAResumeAreCut) {
  LogCapture log;
  TempDir dir;
  ProveedorPrueba prov;
  prov.agrega("ana", "clave1", dir.path());
  escribeFichero(dir.path() + "/enorme", bytesAzar(32 * 1024 * 1024, 5));
  DataTransfer::setVelocidadMinima(64 * 1024 * 1024, 500);
  ServidorExt srv(&prov, kExtTodas);
  ASSERT_TRUE(srv.arranca());
  auto campo = [](const std::string& t) { return t + std::string(256 - t.size(), '\0'); };
  std::vector<std::unique_ptr<Csock_cl>> lentos;
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<Csock_cl> s(new Csock_cl);
    ASSERT_EQ(s->conectar(kIp, srv.puerto()), 0);
    ASSERT_TRUE(enviaPaquete(s.get(), paqueteInt(ID_OK, "BRX1" + hostil::le(3, 4))));
    ASSERT_TRUE(esperaPaquete(s.get(), 10000));
    ASSERT_TRUE(enviaPaquete(s.get(), paqueteInt(ID_PRESENTA, presentaAna())));
    ASSERT_TRUE(esperaPaquete(s.get(), 10000));
    ASSERT_TRUE(enviaPaquete(
        s.get(), i == 0 ? paqueteInt(ID_PIDE_LOTE, hostil::le(1, 4) + campo("enorme"))
                        : paqueteInt(ID_PIDE_DESDE, campo("enorme") + hostil::le(0, 8) +
                                                        hostil::le(XXH3_64bits(nullptr, 0), 8))));
    lentos.push_back(std::move(s));
  }
  auto cortes = [&] { return cuenta(log.lineas("ProcClient"), "Transferencia demasiado lenta"); };
  for (int i = 0; i < 1200 && (cortes() < 2 || srv.conexiones() > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cortes(), 2);
  EXPECT_EQ(srv.conexiones(), 0);
  DataTransfer::setVelocidadMinima(0, 0);
}

// The new messages before they were granted: no answer, the connection ends, as with an
// old server.
TEST(ExtensionesProbeTest, NewMessagesWithoutGrantEndTheConversation) {
  LogCapture log;
  ProveedorPrueba prov;
  for (std::uint32_t servidor : {kExtTodas, 0u}) {
    for (std::int32_t id : {ID_PIDE_LOTE, ID_PIDE_DESDE, ID_GET_ARBOL}) {
      ServidorExt srv(&prov, servidor);
      ASSERT_TRUE(srv.arranca());
      Csock_cl s;
      ASSERT_EQ(s.conectar(kIp, srv.puerto()), 0);
      ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_OK)));
      ASSERT_TRUE(esperaPaquete(&s, 10000));
      std::string m = id == ID_PIDE_LOTE ? paqueteInt(id, hostil::le(1, 4) + std::string(256, '\0'))
                      : id == ID_GET_ARBOL ? paqueteInt(id, std::string(256, '\0'))
                                           : paqueteInt(id, std::string(272, '\0'));
      ASSERT_TRUE(enviaPaquete(&s, m));
      EXPECT_FALSE(esperaPaquete(&s, 10000)) << id << " " << servidor;
      EXPECT_FALSE(s.conectado()) << id << " " << servidor;
    }
  }
}

// Many files, one refused and one missing among them, in every pairing: each file whole, the
// others unharmed, every file acknowledged to the server.
TEST_P(ExtensionesTest, BatchInEveryPairing) {
  const Pareja& p = GetParam();
  std::vector<std::pair<std::string, std::string>> lista;
  std::vector<std::string> datos;
  const std::size_t tamanos[] = {0, 1, 4096, 51200, 300000, 5, 70000};
  for (std::size_t i = 0; i < std::size(tamanos); ++i) {
    datos.push_back(bytesAzar(tamanos[i], static_cast<std::uint32_t>(i + 1)));
    std::string n = "f" + std::to_string(i);
    escribeFichero(raiz() + "sub/" + n, datos.back());
    lista.emplace_back("sub/" + n, local(n));
  }
  lista.insert(lista.begin() + 3, {"../fuera", local("fuera")});
  lista.insert(lista.begin() + 5, {"sub/falta", local("falta")});
  lista.insert(lista.begin() + 7, {"sub/f1", local("no/hay")});   // cannot be written here
  for (int i = 0; i < 70; ++i) {                                  // more than one request's worth
    std::string n = "m" + std::to_string(i);
    escribeFichero(raiz() + n, n);
    lista.emplace_back(n, local(n));
  }
  ServidorExt srv(&prov, p.servidor);
  BrondelClient c;
  entra(srv, c, p.cliente);
  EXPECT_EQ(c.extensiones(), p.cliente & p.servidor) << p.name;
  OyenteLote o;
  EXPECT_FALSE(c.descargaLote(lista, &o)) << p.name;
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloLocal) << p.name;   // the last one that failed
  ASSERT_EQ(o.fines.size(), lista.size()) << p.name;
  std::size_t d = 0;
  for (std::size_t i = 0; i < lista.size(); ++i) {
    EXPECT_EQ(o.fines[i].first, i) << p.name;
    const bool mala = i == 3 || i == 5 || i == 7;
    EXPECT_EQ(o.fines[i].second, i == 7 ? BrondelClient::kFalloLocal
                                 : mala ? BrondelClient::kFalloRechazo
                                        : BrondelClient::kFalloNinguno)
        << p.name << " " << i;
    if (mala) {
      EXPECT_FALSE(existeFichero(lista[i].second)) << p.name;
    } else if (lista[i].first[0] == 's') {
      EXPECT_TRUE(leeFichero(lista[i].second) == datos[d++]) << p.name << " " << i;
    } else {
      EXPECT_EQ(leeFichero(lista[i].second), lista[i].first) << p.name;
    }
  }
  EXPECT_EQ(parciales(dir.path() + "/cli"), 0) << p.name;
  EXPECT_TRUE(c.enviaOk()) << p.name;   // the conversation goes on
  ASSERT_TRUE(c.desconecta());
  ASSERT_TRUE(log.espera("Se desconecta proceso", 10000));
  const std::vector<std::string> l = log.lineas("ProcClient");
  EXPECT_EQ(cuenta(l, "Descarga archivo Exitosa"), static_cast<int>(lista.size()) - 3) << p.name;
  EXPECT_EQ(cuenta(l, "Peticion de lote") > 0, p.cliente && p.servidor) << p.name;
  // The file that cannot be written: refused unasked one at a time, refused by its receiver
  // ('C') inside a batch, and counted so by the server.
  EXPECT_EQ(cuenta(l, "Descarga no confirmada por el cliente"), p.cliente && p.servidor ? 1 : 0)
      << p.name;
  EXPECT_EQ(cuenta(l, "Extensiones concedidas") > 0, p.cliente && p.servidor) << p.name;
}

TEST_P(ExtensionesTest, CancelInsideABatch) {
  const Pareja& p = GetParam();
  std::vector<std::pair<std::string, std::string>> lista;
  for (int i = 0; i < 6; ++i) {
    std::string n = "c" + std::to_string(i);
    escribeFichero(raiz() + n, bytesAzar(200000, static_cast<std::uint32_t>(i)));
    escribeFichero(local(n), "antes");
    lista.emplace_back(n, local(n));
  }
  ServidorExt srv(&prov, p.servidor);
  BrondelClient c;
  entra(srv, c, p.cliente);
  OyenteLote o;
  o.corta = 2;
  EXPECT_FALSE(c.descargaLote(lista, &o)) << p.name;
  ASSERT_EQ(o.fines.size(), lista.size()) << p.name;
  for (std::size_t i = 0; i < lista.size(); ++i) {
    EXPECT_EQ(o.fines[i].second,
              i < 2 ? BrondelClient::kFalloNinguno : BrondelClient::kFalloTransferencia)
        << p.name << " " << i;
    if (i >= 2) {
      EXPECT_EQ(leeFichero(lista[i].second), "antes") << p.name << " " << i;
    }
  }
  EXPECT_EQ(parciales(dir.path() + "/cli"), 0) << p.name;
}

// Resume after a break at several offsets: the rest only, the whole file verified.
TEST_P(ExtensionesTest, ResumeAtSeveralOffsets) {
  const Pareja& p = GetParam();
  const std::string datos = bytesAzar(300000, 7);
  escribeFichero(raiz() + "grande", datos);
  ServidorExt srv(&prov, p.servidor);
  BrondelClient c;
  entra(srv, c, p.cliente);
  const bool reanuda = (p.cliente & p.servidor & kExtDesde) != 0;
  struct Caso {
    const char* name;
    std::size_t desde;
  } casos[] = {{"nothing held", 0},
               {"inside the first block", 1000},
               {"at a block boundary", 51200},
               {"one byte short of the end", datos.size() - 1},
               {"the whole file held", datos.size()}};
  for (const Caso& k : casos) {
    const std::string parcial = local("grande.parcial-estable");
    escribeFichero(parcial, datos.substr(0, k.desde));
    escribeFichero(local("grande"), "antes");
    ASSERT_TRUE(c.descargaDesde("grande", local("grande").c_str(), parcial.c_str()))
        << p.name << " " << k.name << " " << c.getFallo();
    EXPECT_TRUE(leeFichero(local("grande")) == datos) << p.name << " " << k.name;
    EXPECT_FALSE(existeFichero(parcial)) << p.name << " " << k.name;
    EXPECT_EQ(c.getDesde(), reanuda ? static_cast<std::int64_t>(k.desde) : 0)
        << p.name << " " << k.name;
    EXPECT_EQ(c.getBytes(), static_cast<std::int64_t>(datos.size())) << p.name << " " << k.name;
  }
  // A partial of a file that has changed since (same size, other bytes): fetched whole.
  const std::string otro = bytesAzar(datos.size(), 99);
  escribeFichero(local("grande.parcial-estable"), otro.substr(0, 100000));
  ASSERT_TRUE(
      c.descargaDesde("grande", local("grande").c_str(), local("grande.parcial-estable").c_str()))
      << p.name;
  EXPECT_TRUE(leeFichero(local("grande")) == datos) << p.name;
  EXPECT_EQ(c.getDesde(), 0) << p.name;
  // A refusal keeps the partial and the destination.
  escribeFichero(local("grande.parcial-estable"), "abc");
  EXPECT_FALSE(
      c.descargaDesde("falta", local("grande").c_str(), local("grande.parcial-estable").c_str()));
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloRechazo) << p.name;
  EXPECT_TRUE(leeFichero(local("grande")) == datos) << p.name;
  EXPECT_TRUE(c.enviaOk()) << p.name;
  if (reanuda) {
    EXPECT_EQ(leeFichero(local("grande.parcial-estable")), "abc") << p.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Parejas, ExtensionesTest, ::testing::ValuesIn(kParejas),
                         [](const ::testing::TestParamInfo<Pareja>& i) {
                           return std::string(i.param.cliente ? "Nuevo" : "Viejo") + "Cliente" +
                                  (i.param.servidor ? "Nuevo" : "Viejo") + "Servidor";
                         });

// ---- a hostile server that grants the extensions and breaks their rules ----

std::string anuncio(std::int32_t v, std::int32_t i) {
  return hostil::marco(hostil::le(static_cast<std::uint32_t>(v), 4) +
                       hostil::le(static_cast<std::uint32_t>(i), 4));
}
// A stream (no answer in front) of datos whose end record digests todo.
std::string flujoCon(const std::string& datos, const std::string& todo) {
  std::string r = hostil::marco("S" + hostil::le(datos.size(), 8));
  if (!datos.empty()) r += hostil::marco("D" + datos);
  return r + hostil::marco("E" + hostil::le(XXH3_64bits(todo.data(), todo.size()), 8));
}

// grants: what the extended probe is answered with; lote, desde: the bytes written in answer
// to a batch and to a resume request.
struct GuionHostil {
  std::uint32_t grants = kExtTodas;
  std::string lote;
  std::string desde;
  std::string arbol = std::string();   // the answer to a tree request
  bool cierra = false;                 // the connection is closed after the answer to a batch
  std::string login = std::string();   // the answer to a login; empty: RESP_OK
  void operator()(Csock_cl* s) const {
    while (esperaPaquete(s, 15000)) {
      if (s->len() < 4) continue;
      const std::int32_t id = leeLeI32(s->buf());
      std::string r;
      if (id == ID_OK)
        r = hostil::marco(hostil::le(RESP_OK, 4) + "BRX1" + hostil::le(grants, 4));
      else if (id == ID_PRESENTA)
        r = login.empty() ? hostil::respuesta(RESP_OK) : login;
      else if (id == ID_PIDE_LOTE)
        r = lote;
      else if (id == ID_PIDE_DESDE)
        r = desde;
      else if (id == ID_GET_ARBOL)
        r = arbol;
      else
        return;
      if (!r.empty() && s->enviaCrudo(r.data(), static_cast<int>(r.size())) != 1) return;
      if (cierra && id == ID_PIDE_LOTE) return;
    }
  }
};

TEST(ExtensionesHostilTest, BrokenRulesNeverWriteWrongBytes) {
  LogCapture log;
  TempDir dir;
  const std::string uno = "contenido del uno", dos = "contenido del dos";
  const std::string held = "PREFIJO-", resto = "el resto";
  struct Caso {
    const char* name;
    GuionHostil g;
    bool lote;   // a batch of "a", "b"; otherwise a resume of "a" holding held
    int fallo;
  } casos[] = {
      {"batch answered out of order",
       {kExtTodas, anuncio(RESP_OK, 1) + flujoCon(dos, dos), ""},
       true,
       BrondelClient::kFalloFueraDePaso},
      {"batch answer of 4 bytes",
       {kExtTodas, hostil::flujo(uno), ""},
       true,
       BrondelClient::kFalloFueraDePaso},
      {"batch stream cut",
       {kExtTodas,
        anuncio(RESP_OK, 0) + hostil::marco("S" + hostil::le(100, 8)) + hostil::marco("Dxx"), ""},
       true,
       BrondelClient::kFalloSinRespuesta},
      {"resume from an offset not asked",
       {kExtTodas, "",
        hostil::marco(hostil::le(RESP_OK, 4) + hostil::le(2, 8)) +
            flujoCon("FIJO-" + resto, held + resto)},
       false,
       BrondelClient::kFalloFueraDePaso},
      {"resume with a digest of the rest only",
       {kExtTodas, "",
        hostil::marco(hostil::le(RESP_OK, 4) + hostil::le(held.size(), 8)) +
            flujoCon(resto, resto)},
       false,
       BrondelClient::kFalloTransferencia},
      {"resume with a size past what a file can hold",
       {kExtTodas, "",
        hostil::marco(hostil::le(RESP_OK, 4) + hostil::le(held.size(), 8)) +
            hostil::marco("S" + hostil::le(0x7FFFFFFFFFFFFFFFULL, 8))},
       false,
       BrondelClient::kFalloFueraDePaso},
      {"resume answered by a plain stream",
       {kExtTodas, "", hostil::flujo(resto)},
       false,
       BrondelClient::kFalloFueraDePaso},
      {"resume told the prefix of nothing differs",
       {kExtTodas, "", hostil::respuesta(RESP_DIFIERE) + hostil::respuesta(RESP_DIFIERE)},
       false,
       BrondelClient::kFalloFueraDePaso},
  };
  for (const Caso& k : casos) {
    ServidorGuion sv(k.g);
    ASSERT_TRUE(sv.arranca());
    const std::string a = dir.path() + "/a", b = dir.path() + "/b", parcial = dir.path() + "/a.p";
    escribeFichero(a, "antes");
    Cb_file::borra(b.c_str());
    escribeFichero(parcial, held);
    BrondelClient c;
    c.setExtensiones(kExtTodas);
    c.setEsperaRespuesta(2000);
    ASSERT_TRUE(c.conecta(kIp, sv.puerto())) << k.name;
    ASSERT_TRUE(c.Presenta("x", "y")) << k.name;
    if (k.lote) {
      OyenteLote o;
      EXPECT_FALSE(c.descargaLote({{"a", a}, {"b", b}}, &o)) << k.name;
      ASSERT_EQ(o.fines.size(), 2u) << k.name;
      EXPECT_EQ(o.fines[0].second, k.fallo) << k.name;
    } else {
      EXPECT_FALSE(c.descargaDesde("a", a.c_str(), parcial.c_str())) << k.name;
      EXPECT_EQ(c.getFallo(), k.fallo) << k.name;
      const std::string queda = leeFichero(parcial);
      EXPECT_TRUE(queda == held || queda.empty()) << k.name << ": " << queda;
    }
    EXPECT_EQ(leeFichero(a), "antes") << k.name;
    EXPECT_FALSE(existeFichero(b)) << k.name;
    EXPECT_EQ(parciales(dir.path()), 0) << k.name;
  }
}

// A tree's listings out of their form, or that stop coming: the connection is closed and
// nothing of what was read is taken for a listing.
TEST(ExtensionesHostilTest, ATreeOutOfItsFormClosesTheConnection) {
  LogCapture log;
  using hostil::marco;
  auto n = [](std::int32_t v) { return marco(hostil::le(static_cast<std::uint32_t>(v), 4)); };
  const std::string ok = n(RESP_OK), vacio = n(0) + marco("") + n(0) + marco("");
  struct Caso {
    const char* name;
    std::string arbol;
    std::vector<int> vistos;   // what siguienteArbol gave, its last one included
    int fallo;
  } casos[] = {
      // clang-format off
      {"in form", ok + vacio + n(-1) + n(-2), {1, 0, -1}, BrondelClient::kFalloNinguno},
      {"another negative count", ok + n(-3), {-2}, BrondelClient::kFalloFueraDePaso},
      {"fewer names than counted", ok + n(2) + marco(std::string("a\0", 2)), {-2},
       BrondelClient::kFalloFueraDePaso},
      {"a count of 8 bytes", ok + marco(hostil::le(1, 8)), {-2}, BrondelClient::kFalloFueraDePaso},
      {"a negative count of directories", ok + n(0) + marco("") + n(-1), {-2},
       BrondelClient::kFalloFueraDePaso},
      {"stops coming", ok + vacio, {1, -2}, BrondelClient::kFalloSinRespuesta},
      {"an answer of 8 bytes", marco(hostil::le(RESP_OK, 8)), {}, BrondelClient::kFalloFueraDePaso},
      // clang-format on
  };
  for (const Caso& k : casos) {
    GuionHostil g;
    g.grants = kExtTodas & ~kExtAtributos;   // records without attributes
    g.arbol = k.arbol;
    ServidorGuion sv(g);
    ASSERT_TRUE(sv.arranca());
    BrondelClient c;
    c.setExtensiones(kExtTodas);
    c.setEsperaRespuesta(500);
    ASSERT_TRUE(c.conecta(kIp, sv.puerto())) << k.name;
    ASSERT_TRUE(c.Presenta("x", "y")) << k.name;
    std::vector<int> vistos;
    if (c.pideArbol("")) {
      StrArray f, d;
      for (int r = 1; r >= 0;) vistos.push_back(r = c.siguienteArbol(&f, &d));
      if (vistos.back() == -2) {
        EXPECT_EQ(f.count() + d.count(), 0) << k.name;
      }
    }
    EXPECT_EQ(vistos, k.vistos) << k.name;
    EXPECT_EQ(c.getFallo(), k.fallo) << k.name;
    if (k.fallo != BrondelClient::kFalloNinguno) {
      EXPECT_FALSE(c.enviaOk()) << k.name << ": closed";
    }
  }
}

// A connection that drops inside a batch: the files before the drop are whole, the one cut
// and those after it fail, nothing is left under a final or a temporary name.
TEST(ExtensionesHostilTest, DropInsideABatch) {
  LogCapture log;
  TempDir dir;
  GuionHostil g;
  const std::string uno = bytesAzar(70000, 3);
  g.lote = anuncio(RESP_OK, 0) + flujoCon(uno, uno) + anuncio(RESP_OK, 1) +
           hostil::marco("S" + hostil::le(100, 8)) + hostil::marco("D" + std::string(40, 'x'));
  g.cierra = true;
  ServidorGuion sv(g);
  ASSERT_TRUE(sv.arranca());
  BrondelClient c;
  c.setExtensiones(kExtTodas);
  ASSERT_TRUE(c.conecta(kIp, sv.puerto()));
  ASSERT_TRUE(c.Presenta("x", "y"));
  OyenteLote o;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", d = dir.path() + "/c";
  EXPECT_FALSE(c.descargaLote({{"a", a}, {"b", b}, {"c", d}}, &o));
  ASSERT_EQ(o.fines.size(), 3u);
  EXPECT_EQ(o.fines[0].second, BrondelClient::kFalloNinguno);
  EXPECT_EQ(o.fines[1].second, BrondelClient::kFalloCortada);
  EXPECT_EQ(o.fines[2].second, BrondelClient::kFalloCortada);
  EXPECT_TRUE(leeFichero(a) == uno);
  EXPECT_FALSE(existeFichero(b));
  EXPECT_FALSE(existeFichero(d));
  EXPECT_EQ(parciales(dir.path()), 0);
}

// A new client facing a server that answers the extended probe as an old one does (the
// plain RESP_OK): only the plain messages go out, whatever it is asked to do.
TEST(ExtensionesHostilTest, NewClientSendsOnlyPlainMessagesToAnOldServer) {
  LogCapture log;
  TempDir dir;
  std::mutex m;
  std::vector<std::string> vistos;
  ServidorGuion sv([&](Csock_cl* s) {
    while (esperaPaquete(s, 15000)) {
      if (s->len() < 4) continue;   // the stream terminals
      const std::int32_t id = leeLeI32(s->buf());
      {
        std::lock_guard<std::mutex> l(m);
        vistos.push_back(std::to_string(id) + "/" + std::to_string(s->len()));
      }
      std::string r = id == ID_PIDE_FILE ? hostil::flujo("datos") : hostil::respuesta(RESP_OK);
      if (id == ID_DESCONECTA) return;
      if (s->enviaCrudo(r.data(), static_cast<int>(r.size())) != 1) return;
    }
  });
  ASSERT_TRUE(sv.arranca());
  BrondelClient c;
  c.setExtensiones(kExtTodas);
  ASSERT_TRUE(c.conecta(kIp, sv.puerto()));
  EXPECT_EQ(c.extensiones(), 0u);
  ASSERT_TRUE(c.Presenta("x", "y"));
  OyenteLote o;
  EXPECT_TRUE(c.descargaLote({{"a", dir.path() + "/a"}, {"b", dir.path() + "/b"}}, &o));
  escribeFichero(dir.path() + "/p", "dat");
  EXPECT_TRUE(c.descargaDesde("a", (dir.path() + "/c").c_str(), (dir.path() + "/p").c_str()));
  EXPECT_EQ(c.getDesde(), 0);
  EXPECT_EQ(leeFichero(dir.path() + "/c"), "datos");
  ASSERT_TRUE(c.desconecta());
  for (int i = 0; i < 500; ++i) {   // the goodbye is on its way to the script
    {
      std::lock_guard<std::mutex> l(m);
      if (vistos.size() >= 6) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard<std::mutex> l(m);
  EXPECT_THAT(vistos, ::testing::ElementsAre("0/12", "1/88", "2/260", "2/260", "2/260", "6/4"));
}

// A grant of an extension that was not asked for is no answer.
TEST(ExtensionesHostilTest, GrantOfWhatWasNotAskedIsOutOfStep) {
  LogCapture log;
  GuionHostil g;
  g.grants = kExtTodas;
  ServidorGuion sv(g);
  ASSERT_TRUE(sv.arranca());
  BrondelClient c;
  c.setExtensiones(kExtLote);
  EXPECT_FALSE(c.conecta(kIp, sv.puerto()));
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloFueraDePaso);
}

// A login answered RESP_REINTENTA is taken only in its exact form and where the extension
// was granted; anything else is out of step. Either way the connection is closed.
TEST(ExtensionesHostilTest, TryAgainLaterOnlyWhereGranted) {
  LogCapture log;
  const std::uint32_t otras = kExtTodas & ~kExtReintenta;
  struct Caso {
    const char* name;
    std::uint32_t pide;   // granted as asked
    std::string login;
    int fallo;
  } casos[] = {
      {"granted", kExtTodas, hostil::respuesta(RESP_REINTENTA), BrondelClient::kFalloNoDisponible},
      {"not granted", otras, hostil::respuesta(RESP_REINTENTA), BrondelClient::kFalloFueraDePaso},
      {"granted, 8 bytes", kExtTodas, hostil::marco(hostil::le(RESP_REINTENTA, 8)),
       BrondelClient::kFalloFueraDePaso},
      {"granted, another value", kExtTodas, hostil::respuesta(5), BrondelClient::kFalloFueraDePaso},
  };
  for (const Caso& k : casos) {
    GuionHostil g;
    g.grants = k.pide;
    g.login = k.login;
    ServidorGuion sv(g);
    ASSERT_TRUE(sv.arranca());
    BrondelClient c;
    c.setExtensiones(k.pide);
    ASSERT_TRUE(c.conecta(kIp, sv.puerto())) << k.name;
    EXPECT_FALSE(c.Presenta("x", "y")) << k.name;
    EXPECT_EQ(c.getFallo(), k.fallo) << k.name;
    EXPECT_FALSE(c.enviaOk()) << k.name << ": closed";
  }
}

}   // namespace

// ---- attributes of listings and digests of files (kExtAtributos) ----

namespace {

// a.txt ("hola!", 0640, 1700000000.1234567) and the empty directory d (0750, 1600000000),
// both below dir (times to 100 ns, what every system keeps; the permission bits as the
// system keeps them: Windows has its own).
void preparaAtributos(const std::string& dir) {
  escribeFichero(dir + "/a.txt", "hola!");
  fs::create_directories(dir + "/d");
  fs::permissions(dir + "/a.txt", fs::perms(0640));
  fs::permissions(dir + "/d", fs::perms(0750));
  ASSERT_EQ(Cdir_manager::poneTiempo((dir + "/a.txt").c_str(), 1700000000123456700LL, nullptr), 1);
  ASSERT_EQ(Cdir_manager::poneTiempo((dir + "/d").c_str(), 1600000000000000000LL, nullptr), 1);
}

AtributosEntrada atributosDe(const std::string& path) {
  AtributosEntrada a;
  Cdir_manager::examina(path.c_str(), &a);
  return a;
}

}   // namespace

// The bytes of a listing and of a tree's record with their attributes, and of a digests
// request, from the real server; a client that asked only for the tree gets today's bytes.
TEST(ExtensionesProbeTest, AttributesAndDigestsHaveTheirWireLayout) {
  LogCapture log;
  TempDir dir;
  ProveedorPrueba prov;
  prov.agrega("ana", "clave1", dir.path());
  preparaAtributos(dir.path());
  if (HasFatalFailure()) return;
  const std::string tamD =
      hex(hostil::le(static_cast<std::uint64_t>(atributosDe(dir.path() + "/d").tamano), 8));
  const std::string permA = hex(hostil::le(atributosDe(dir.path() + "/a.txt").permisos, 4));
  const std::string permD = hex(hostil::le(atributosDe(dir.path() + "/d").permisos, 4));
  ServidorExt srv(&prov, kExtTodas);
  ASSERT_TRUE(srv.arranca());
  Csock_cl s;
  entraCrudo(&s, srv.puerto(), kExtArbol | kExtAtributos);
  if (HasFatalFailure()) return;
  auto recibe = [&]() { return recibeHex(&s); };
  const std::string raiz = std::string(256, '\0');
  ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_GET_FILES, raiz)));
  EXPECT_EQ(recibe(), "02 00 00 00");
  EXPECT_EQ(recibe(), "01 00 00 00");
  EXPECT_EQ(recibe(), "61 2E 74 78 74 00");
  EXPECT_EQ(recibe(), "05 00 00 00 00 00 00 00 BC CC 85 3D FE 9C 97 17 " + permA);
  EXPECT_EQ(recibe(), "01 00 00 00");
  EXPECT_EQ(recibe(), "64 00");
  EXPECT_EQ(recibe(), tamD + " 00 00 A0 D8 85 57 34 16 " + permD);
  // The tree: the root's record as above, then d's, empty, with empty attribute packages.
  ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_GET_ARBOL, raiz)));
  EXPECT_EQ(recibe(), "02 00 00 00");
  for (int i = 0; i < 6; ++i) recibe();
  for (const char* p : {"00 00 00 00", "", "", "00 00 00 00", "", ""}) EXPECT_EQ(recibe(), p);
  EXPECT_EQ(recibe(), "FE FF FF FF");
  // Digests: a.txt's, then a refusal.
  ASSERT_TRUE(enviaPaquete(
      &s, paqueteInt(ID_PIDE_RESUMENES, hostil::le(2, 4) + "a.txt" + std::string(251, '\0') +
                                            "nada" + std::string(252, '\0'))));
  EXPECT_EQ(recibe(), "02 00 00 00 AB E9 0C 4E 4B 40 23 F3");
  EXPECT_EQ(recibe(), "00 00 00 00 00 00 00 00 00 00 00 00");
  ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_OK)));
  EXPECT_EQ(recibe(), "02 00 00 00");
  // A count out of range ends the conversation without an answer.
  ASSERT_TRUE(enviaPaquete(&s, paqueteInt(ID_PIDE_RESUMENES, hostil::le(0, 4))));
  EXPECT_FALSE(esperaPaquete(&s, 10000));

  // Asked for the tree alone: the plain listing's five packages.
  Csock_cl p;
  entraCrudo(&p, srv.puerto(), kExtArbol);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(enviaPaquete(&p, paqueteInt(ID_GET_FILES, raiz)));
  for (const char* x : {"02 00 00 00", "01 00 00 00", "61 2E 74 78 74 00", "01 00 00 00", "64 00"})
    EXPECT_EQ(recibeHex(&p), x);
  ASSERT_TRUE(enviaPaquete(&p, paqueteInt(ID_OK)));
  EXPECT_EQ(recibeHex(&p), "02 00 00 00");
  // And the digests request is as unknown as to an old server.
  ASSERT_TRUE(enviaPaquete(
      &p, paqueteInt(ID_PIDE_RESUMENES, hostil::le(1, 4) + "a.txt" + std::string(251, '\0'))));
  EXPECT_FALSE(esperaPaquete(&p, 10000));
  EXPECT_FALSE(p.conectado());
}

// Listings with attributes, a tree's too, and digests, in every pairing: where granted each
// name carries what the file system says and each digest is the file's XXH3-64; elsewhere
// the lists of attributes stay empty and the digests request sends nothing.
TEST_P(ExtensionesTest, AttributesAndDigestsInEveryPairing) {
  const Pareja& p = GetParam();
  preparaAtributos(raiz());
  if (HasFatalFailure()) return;
  ServidorExt srv(&prov, p.servidor);
  BrondelClient c;
  entra(srv, c, p.cliente);
  const bool concedido = (p.cliente & p.servidor & kExtAtributos) != 0;
  StrArray f, d;
  std::vector<AtributosEntrada> af, ad;
  ASSERT_TRUE(c.listaDir("", &f, &d, &af, &ad));
  ASSERT_EQ(f.count(), 1);
  ASSERT_EQ(d.count(), 2);   // d, and the fixture's sub
  if (!concedido) {
    EXPECT_TRUE(af.empty() && ad.empty());
    std::vector<BrondelClient::Resumen> rs;
    EXPECT_FALSE(c.pideResumenes({"a.txt"}, &rs));
    EXPECT_EQ(c.getFallo(), BrondelClient::kFalloArgumento);
    EXPECT_TRUE(c.enviaOk()) << "nothing was sent";
    return;
  }
  ASSERT_EQ(af.size(), 1u);
  ASSERT_EQ(ad.size(), 2u);
  EXPECT_EQ(af[0].tamano, 5);
  EXPECT_EQ(af[0].tiempoNs, 1700000000123456700LL);
  EXPECT_EQ(af[0].permisos, atributosDe(raiz() + "a.txt").permisos);
  EXPECT_EQ(std::string(d.get(0)), "d");
  EXPECT_EQ(ad[0].tiempoNs, 1600000000000000000LL);
  EXPECT_EQ(ad[0].permisos, atributosDe(raiz() + "d").permisos);
  ASSERT_TRUE(c.pideArbol(""));
  std::vector<AtributosEntrada> taf, tad;
  ASSERT_EQ(c.siguienteArbol(&f, &d, &taf, &tad), 1);
  ASSERT_EQ(taf.size(), 1u);
  EXPECT_EQ(taf[0].tiempoNs, af[0].tiempoNs);
  EXPECT_EQ(tad.size(), 2u);
  int r;
  while ((r = c.siguienteArbol(&f, &d, &taf, &tad)) == 1) EXPECT_TRUE(taf.empty() && tad.empty());
  EXPECT_EQ(r, -1);
  std::vector<BrondelClient::Resumen> rs;
  ASSERT_TRUE(c.pideResumenes({"a.txt", "d", "nada", "a.txt"}, &rs));
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_TRUE(rs[0].ok);
  EXPECT_EQ(rs[0].digest, XXH3_64bits("hola!", 5));
  EXPECT_FALSE(rs[1].ok) << "a directory";
  EXPECT_FALSE(rs[2].ok) << "missing";
  EXPECT_EQ(rs[3].digest, rs[0].digest);
  // Many more than one request holds: several requests, some sent ahead of their answers.
  std::vector<std::string> muchos;
  for (int i = 0; i < 20 * kMaxLote + 3; ++i) muchos.push_back(i % 7 ? "a.txt" : "nada");
  ASSERT_TRUE(c.pideResumenes(muchos, &rs));
  ASSERT_EQ(rs.size(), muchos.size());
  for (std::size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(rs[i].ok, muchos[i] == "a.txt") << i;
  EXPECT_FALSE(c.pideResumenes({}, &rs));
  EXPECT_EQ(c.getFallo(), BrondelClient::kFalloArgumento);
  EXPECT_TRUE(c.enviaOk());
}
