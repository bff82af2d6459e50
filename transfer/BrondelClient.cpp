#include "BrondelClient.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>

#include "Csock_cl.h"
#include "StrArray.h"
#include "copia_texto.h"
#include "flujo.h"
#include "protocolo.h"

namespace {

// Digest requests sent ahead of their answers at most (of kMaxLote files each).
const std::size_t kResumenesEnVuelo = 8;

// Where the bodies start in the message buffer: right after the id.
const std::size_t kCuerpo = kLenId;
const std::size_t kName = kCuerpo + offsetof(DataUser, name);
const std::size_t kClave = kCuerpo + offsetof(DataUser, clave);

// Poll interval of the progress loop, in ms; it ends early when the engine stops.
const int kEsperaProgreso = 10;
// Receive calls made while waiting for the answer to a login (one and ten retries).
const int kIntentosPresenta = 11;

// The reason of a destination refused before anything is made, when the system gave none.
const char kNoSustituible[] =
    "not a file that can be replaced (a directory, a device or read-only)";
// ... and of one that is a work file of another download of this process.
const char kDeTrabajo[] = "the work file of another download";

// The text field that starts at pos of a message buffer.
char* campo(unsigned char* mensaje, std::size_t pos) {
  return reinterpret_cast<char*>(mensaje + pos);
}

}   // namespace

BrondelClient::BrondelClient()
    : socket(nullptr),
      ultimoPorcentaje(0),
      lisener(nullptr),
      esperaRespuesta_(kEsperaRespuestaDefecto),
      esperaConexion_(Csock_cl::kEsperaConexionDefecto),
      fallo_(kFalloNinguno),
      caida_(0),
      textoLocal_(nullptr),
      pedidas_(0),
      concedidas_(0),
      receptor_(new flujo::Receptor),
      directa_(false),
      bytesDirectos_(0),
      tamanoDirecto_(-1),
      desde_(0),
      indiceLote_(0),
      lisenerLote_(nullptr),
      conserva_(false) {
  std::memset(mensaje, 0, sizeof mensaje);
  file.error = &errorLocal_;
}

BrondelClient::~BrondelClient() {
  delete socket;
  delete receptor_;
}

void BrondelClient::setLisener(BrondelClientLisener* l) { lisener = l; }

void BrondelClient::setEsperaRespuesta(int ms) {
  esperaRespuesta_ = ms > 0 ? ms : kEsperaRespuestaDefecto;
}

void BrondelClient::setEsperaConexion(int ms) {
  esperaConexion_ = ms > 0 ? ms : Csock_cl::kEsperaConexionDefecto;
}

void BrondelClient::setEsperaEstancado(int ms) { transfer.setEsperaEstancado(ms); }

int BrondelClient::getFalloConexion() const {
  return socket ? socket->ultimoFalloConexion() : Csock_cl::kConexionBien;
}

bool BrondelClient::recibeRespuesta(int intentos) {
  using Reloj = std::chrono::steady_clock;
  const Reloj::time_point fin = Reloj::now() + std::chrono::milliseconds(esperaRespuesta_);
  for (int i = 0; i < intentos; ++i) {
    long long resto =
        std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now()).count();
    if (resto < 0) resto = 0;
    // The attempts left share what is left of the wait; each returns when a package is in.
    if (socket->recibePackageMs(static_cast<int>(resto / (intentos - i))) != 0) return true;
    if (!socket->conectado()) break;
  }
  socket->cierra();   // whatever comes now would be taken for a later answer
  return false;
}

// Starts a message: its id and an empty body, so nothing of an earlier message (a key)
// travels in the unused bytes of a later one.
void BrondelClient::preparaMensaje(std::int32_t id) {
  std::memset(mensaje, 0, sizeof mensaje);
  ponLeI32(mensaje, id);
}

// Every message that awaits an answer goes through here, and every answer is judged here.
// A message goes out only on a quiet connection: a package that is already waiting answers
// nothing that was asked (a stray package after a stream, a record after its end record, a
// second answer) and would be taken for the answer to this message.
BrondelClient::Respuesta BrondelClient::preguntaCruda(const unsigned char* m, int len,
                                                      int intentos) {
  if (socket->recibePackageMs(0) != 0) return fueraDePaso();
  if (socket->envia_package(m, len, 0) == 0) return Respuesta::kCortada;
  if (!recibeRespuesta(intentos)) return Respuesta::kNinguna;
  return Respuesta::kOk;
}

BrondelClient::Respuesta BrondelClient::pregunta(int len, int intentos) {
  Respuesta r = preguntaCruda(mensaje, len, intentos);
  return r == Respuesta::kOk ? juzga() : r;
}

BrondelClient::Respuesta BrondelClient::juzga() {
  if (socket->len() == kLenRespuesta) {
    std::int32_t v = leeLeI32(socket->buf());
    if (v == RESP_OK) return Respuesta::kOk;
    if (v == RESP_NO) return Respuesta::kNo;
  }
  return fueraDePaso();
}

BrondelClient::Respuesta BrondelClient::fueraDePaso() {
  socket->cierra();   // what else the server sends could be read as a later answer
  return Respuesta::kFueraDePaso;
}

bool BrondelClient::fallaPregunta(Respuesta r) {
  switch (r) {
    case Respuesta::kOk:
      break;
    case Respuesta::kNo:
      return falla(kFalloRechazo);
    case Respuesta::kCortada:
      return falla(kFalloCortada);
    case Respuesta::kNinguna:
      return falla(kFalloSinRespuesta);
    case Respuesta::kFueraDePaso:
      return falla(kFalloFueraDePaso);
    case Respuesta::kLimite:
      return falla(kFalloLimite);
  }
  return false;
}

BrondelClient::Respuesta BrondelClient::probe() {
  preparaMensaje(ID_OK);
  return pregunta(kLenId, 1);
}

bool BrondelClient::conecta(const char* ip, int puerto) {
  delete socket;   // no goodbye on the old connection
  socket = new Csock_cl(nullptr, nullptr);
  caida_ = 0;
  concedidas_ = 0;
  socket->setFlagCaida(&caida_);
  socket->setEsperaConexion(esperaConexion_);
  textoTls_.clear();
  if (!ip || socket->conectar(ip, puerto) != 0) return falla(kFalloConexion);
  if (exigeTls_ && !tls_) {   // required, and nothing to speak it with: not a byte goes out
    textoTls_ = "no TLS context";
    socket->cierra();
    return falla(kFalloTls);
  }
  limite_ = 0;
  const std::uint32_t pide = pedidas_ | (tls_ ? kExtTLS : 0u);
  Respuesta r = pide ? probeExtendido(pide) : probe();
  if (r == Respuesta::kLimite) return falla(kFalloLimite);
  if (r != Respuesta::kOk)
    return falla(r == Respuesta::kFueraDePaso ? kFalloFueraDePaso : kFalloSinRespuesta);
  if (concedidas_ & kExtTLS) {
    concedidas_ &= ~kExtTLS;
    if (!socket->iniciaTls(tls_, ip, esperaRespuesta_)) {
      textoTls_ = socket->motivoTls();
      socket->cierra();
      return falla(kFalloTls);
    }
  } else if (tls_ && exigeTls_) {
    socket->cierra();   // not a byte of the login goes out in the clear
    return falla(kFalloSinTls);
  }
  fallo_ = kFalloNinguno;
  return true;
}

bool BrondelClient::cifrado() const { return socket && socket->cifrado(); }

bool BrondelClient::parTls(C_tlsPar* par) const { return socket && socket->parTls(par); }

// ID_OK with the marker and the extensions asked for. The answer is the plain RESP_OK (a
// server that knows no extension) or, the one exception to the 4-byte rule, RESP_OK with the
// marker and a subset of what was asked; anything else is out of step.
BrondelClient::Respuesta BrondelClient::probeExtendido(std::uint32_t pide) {
  preparaMensaje(ID_OK);
  std::memcpy(mensaje + kLenId, kMarcaExtensiones, kLenMarca);
  ponLe32(mensaje + kLenId + kLenMarca, pide);
  Respuesta r = preguntaCruda(mensaje, kLenProbeExtendido, 1);
  if (r != Respuesta::kOk) return r;
  const char* b = socket->buf();
  if (socket->len() == kLenRespuesta && leeLeI32(b) == RESP_OK) return Respuesta::kOk;
  if (socket->len() == kLenRespuestaExtendida && leeLeI32(b) == RESP_OK &&
      std::memcmp(b + kLenRespuesta, kMarcaExtensiones, kLenMarca) == 0) {
    const std::uint32_t e = leeLe32(b + kLenRespuesta + kLenMarca);
    if ((e & ~pide) == 0) {
      concedidas_ = e;
      return Respuesta::kOk;
    }
  }
  // Refused for a limit, told only to a probe that asked to be.
  if ((pide & kExtLimite) && socket->len() == kLenRespuestaLimite &&
      leeLeI32(b) == RESP_LIMITE) {
    limite_ = leeLeI32(b + kLenRespuesta);
    socket->cierra();
    return Respuesta::kLimite;
  }
  return fueraDePaso();
}

bool BrondelClient::enviaOk() {
  if (!socket) return false;
  return probe() == Respuesta::kOk;
}

bool BrondelClient::Presenta(const char* user, const char* key) {
  if (!socket) return falla(kFalloSinConexion);
  if (!user || !key) return falla(kFalloArgumento);
  // Longer texts are refused, never cut: a cut name would log in as another user.
  preparaMensaje(ID_PRESENTA);
  if (!copiaSiCabe(campo(mensaje, kName), kLenTexto, user) ||
      !copiaSiCabe(campo(mensaje, kClave), kLenTexto, key))
    return falla(kFalloArgumento);
  Respuesta r = preguntaCruda(mensaje, kLenPresenta, kIntentosPresenta);
  if (r == Respuesta::kOk && (concedidas_ & kExtReintenta) && socket->len() == kLenRespuesta &&
      leeLeI32(socket->buf()) == RESP_REINTENTA) {
    socket->cierra();   // the server ends the connection after it
    return falla(kFalloNoDisponible);
  }
  if (r == Respuesta::kOk) r = juzga();
  if (r != Respuesta::kOk) return fallaPregunta(r);
  fallo_ = kFalloNinguno;
  return true;
}

bool BrondelClient::falla(int fallo) {
  fallo_ = fallo;
  return false;
}

bool BrondelClient::fallaDescarga(int fallo) {
  if (lisener) lisener->finTransfer(false);
  return falla(fallo);
}

// What both downloads do first: the progress back to 0; the connection and the arguments
// checked before anything is made or sent (a longer path is refused, never cut: a cut path
// would fetch another file); the request built in the message buffer and the engine set to
// receive into datos. false, the listener told, when one of them fails.
bool BrondelClient::preparaDescarga(const char* origen, bool hayDestino, IdataTransfer* datos) {
  directa_ = false;
  desde_ = 0;
  ultimoPorcentaje = 0;
  textoLocal_ = nullptr;
  if (lisener) lisener->setStatus(0);
  if (!socket) return fallaDescarga(kFalloSinConexion);
  if (!origen || !hayDestino) return fallaDescarga(kFalloArgumento);
  preparaMensaje(ID_PIDE_FILE);
  if (!copiaSiCabe(campo(mensaje, kCuerpo), kLenPath, origen))
    return fallaDescarga(kFalloArgumento);
  if (!transfer.setData(socket, datos)) return fallaDescarga(kFalloTransferencia);
  if (!transfer.setMode(DataTransfer::kReceptor, kBloque, kBuffers))
    return fallaDescarga(kFalloTransferencia);
  return true;
}

int BrondelClient::ponEnSitio(const std::string& temporal, const char* destino) {
  const int vecesLocal = errorLocal_.veces();
  bool habia = false;
  if (conserva_ ? file.colocaNuevo(temporal, destino, &habia) != 0
                : file.sustituye(temporal, destino) != 0)
    return kFalloNinguno;
  if (habia) return kFalloExiste;
  if (errorLocal_.veces() == vecesLocal) textoLocal_ = kDeTrabajo;
  return kFalloLocal;
}

bool BrondelClient::DescargaFile(const char* origen, const char* destino) {
  if (!preparaDescarga(origen, destino != nullptr, &file)) return false;
  // The destination is untouched until the copy is complete: the data go into a temporary
  // file beside it, made now, so a destination that cannot be written fails unasked.
  std::string temporal;
  int vecesLocal = errorLocal_.veces();
  if (file.abreTemporal(destino, &temporal) == 0) {
    if (errorLocal_.veces() == vecesLocal) textoLocal_ = kNoSustituible;
    return fallaDescarga(kFalloLocal);
  }

  bool ok = descarga();
  if (ok) {
    const int f = ponEnSitio(temporal, destino);
    if (f != kFalloNinguno) ok = falla(f);
  }
  if (!ok) {
    file.cierra();
    Cb_file::borra(temporal.c_str());
  }
  if (lisener) lisener->finTransfer(ok);
  if (ok) fallo_ = kFalloNinguno;
  return ok;
}

// Sends the file request built in the message buffer and receives the file into the open
// file. true when the stream ended complete: every byte stored and the digest right.
// Records why it failed (falla), and tells the listener nothing.
bool BrondelClient::descarga() {
  int vecesLocal = errorLocal_.veces();
  if (!socket->conectado()) return falla(kFalloSinConexion);   // closed after a failure
  Respuesta r = pregunta(kLenPideFile, 1);
  if (r != Respuesta::kOk) return fallaPregunta(r);

  if (!transfer.start()) return falla(kFalloTransferencia);
  while (transfer.currando()) {
    if (lisener) {
      if (lisener->cancelTransfer()) {
        transfer.cancel();
        continue;   // asked again at once, until the engine has stopped
      }
      double p = transfer.getStatus();
      if (p > ultimoPorcentaje) {
        ultimoPorcentaje = p;
        lisener->setStatus(p);
      }
    }
    transfer.esperaFin(kEsperaProgreso);
  }
  if (transfer.isCanceled()) return falla(falloDeStream(vecesLocal));
  return true;
}

bool BrondelClient::DescargaDir(const char* origen, const char* destino) {
  (void)origen;
  (void)destino;
  return false;
}

bool BrondelClient::desconecta() {
  if (!socket) return false;
  preparaMensaje(ID_DESCONECTA);
  if (socket->envia_package(mensaje, kLenId, 0) == 0) return false;
  delete socket;
  socket = nullptr;
  return true;
}

double BrondelClient::getPorcen() {
  if (directa_) {
    const std::int64_t t = tamanoDirecto_.load();
    return t > 0 ? 100.0 * static_cast<double>(bytesDirectos_.load()) / static_cast<double>(t)
                 : 100;
  }
  if (transfer.isCanceled() || !transfer.currando()) return 100;
  return transfer.getStatus();
}

// ---- Listings, downloads into a caller's sink, and why a call failed ----

namespace {

// A storage block as the listing sends it: count names, none empty, each ended by a NUL,
// nothing after.
bool leeBloque(const char* p, int len, std::int32_t count, StrArray* lista) {
  lista->clear();
  if (count < 0 || len < 0 || (len > 0 && p[len - 1] != '\0')) return false;
  int ini = 0;
  for (int i = 0; i < len; ++i) {
    if (p[i] != '\0') continue;
    if (i == ini) return false;   // no entry of a directory has an empty name
    lista->add(p + ini);
    ini = i + 1;
  }
  return lista->count() == count;
}

}   // namespace

// The stream ended incomplete: a local write that failed (the file member told its error
// sink), a dropped connection (the socket raised its flag), a stall or a stream out of step
// (the engine closed the socket), or an end both sides could still tell each other about.
int BrondelClient::falloDeStream(int vecesLocal) {
  if (errorLocal_.veces() != vecesLocal) return kFalloLocal;
  if (caida_) return kFalloCortada;
  if (!socket->conectado()) return kFalloEstancada;
  return kFalloTransferencia;
}

const char* BrondelClient::getTextoLocal() const {
  if (fallo_ != kFalloLocal) return "";
  return textoLocal_ ? textoLocal_ : errorLocal_.texto();
}

std::int64_t BrondelClient::getBytes() {
  return directa_ ? bytesDirectos_.load() : transfer.bytes();
}

std::int64_t BrondelClient::getTamano() {
  return directa_ ? tamanoDirecto_.load() : transfer.total();
}

bool BrondelClient::DescargaEn(const char* origen, IdataTransfer* destino) {
  if (!preparaDescarga(origen, destino != nullptr, destino)) return false;
  bool ok = descarga();
  if (lisener) lisener->finTransfer(ok);
  if (ok) fallo_ = kFalloNinguno;
  return ok;
}

// The rest of a listing answer that is missing (kFalloSinRespuesta) or malformed
// (kFalloFueraDePaso): the connection is closed, so nothing of it can be taken for the
// answer to a later request.
bool BrondelClient::cortaLista(StrArray* ficheros, StrArray* dirs, int fallo) {
  ficheros->clear();
  dirs->clear();
  socket->cierra();
  return falla(fallo);
}

namespace {

// The attributes package of a block of count names: exactly kLenAtributos bytes per name.
bool leeAtributosBloque(const char* p, int len, int count, std::vector<AtributosEntrada>* a) {
  if (len != count * kLenAtributos) return false;
  if (!a) return true;
  a->resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    AtributosEntrada& x = (*a)[static_cast<std::size_t>(i)];
    leeAtributos(reinterpret_cast<const unsigned char*>(p) + i * kLenAtributos, &x.tamano,
                 &x.tiempoNs, &x.permisos);
  }
  return true;
}

}   // namespace

int BrondelClient::leeListado(StrArray* ficheros, StrArray* dirs, std::vector<AtributosEntrada>* af,
                              std::vector<AtributosEntrada>* ad, bool arbol) {
  StrArray* listas[2] = {ficheros, dirs};
  std::vector<AtributosEntrada>* atributos[2] = {af, ad};
  for (int i = 0; i < 2; ++i) {
    if (!recibeRespuesta(1)) return kFalloSinRespuesta;
    if (socket->len() != kLenLe32) return kFalloFueraDePaso;
    const std::int32_t count = leeLeI32(socket->buf());
    if (arbol && i == 0 && (count == kArbolFin || count == kArbolNoListado)) return count;
    if (count < 0) return kFalloFueraDePaso;
    if (!recibeRespuesta(1)) return kFalloSinRespuesta;
    if (!leeBloque(socket->buf(), socket->len(), count, listas[i])) return kFalloFueraDePaso;
    if (concedidas_ & kExtAtributos) {
      if (!recibeRespuesta(1)) return kFalloSinRespuesta;
      if (!leeAtributosBloque(socket->buf(), socket->len(), count, atributos[i]))
        return kFalloFueraDePaso;
    }
  }
  return kFalloNinguno;
}

bool BrondelClient::listaDir(const char* origen, StrArray* ficheros, StrArray* dirs) {
  return listaDir(origen, ficheros, dirs, nullptr, nullptr);
}

bool BrondelClient::listaDir(const char* origen, StrArray* ficheros, StrArray* dirs,
                             std::vector<AtributosEntrada>* af, std::vector<AtributosEntrada>* ad) {
  if (ficheros) ficheros->clear();
  if (dirs) dirs->clear();
  if (af) af->clear();
  if (ad) ad->clear();
  if (!socket || !socket->conectado()) return falla(kFalloSinConexion);
  if (!origen || !ficheros || !dirs) return falla(kFalloArgumento);
  preparaMensaje(ID_GET_FILES);
  if (!copiaSiCabe(campo(mensaje, kCuerpo), kLenPath, origen)) return falla(kFalloArgumento);
  Respuesta r = pregunta(kLenPideFile, 1);
  if (r == Respuesta::kCortada) return cortaLista(ficheros, dirs, kFalloSinRespuesta);
  if (r != Respuesta::kOk) return fallaPregunta(r);

  // Count and storage block (and attributes) of the files, then of the subdirectories, each
  // awaited for up to the answer wait; the wait ends as soon as the package is in.
  const int f = leeListado(ficheros, dirs, af, ad, false);
  if (f != kFalloNinguno) {
    if (af) af->clear();
    if (ad) ad->clear();
    return cortaLista(ficheros, dirs, f);
  }
  fallo_ = kFalloNinguno;
  return true;
}

bool BrondelClient::pideArbol(const char* origen) {
  if (!socket || !socket->conectado()) return falla(kFalloSinConexion);
  if (!origen || !(concedidas_ & kExtArbol)) return falla(kFalloArgumento);
  preparaMensaje(ID_GET_ARBOL);
  if (!copiaSiCabe(campo(mensaje, kCuerpo), kLenPath, origen)) return falla(kFalloArgumento);
  Respuesta r = pregunta(kLenPideFile, 1);
  if (r == Respuesta::kCortada) {
    socket->cierra();
    return falla(kFalloSinRespuesta);
  }
  if (r != Respuesta::kOk) return fallaPregunta(r);
  fallo_ = kFalloNinguno;
  return true;
}

int BrondelClient::siguienteArbol(StrArray* ficheros, StrArray* dirs) {
  return siguienteArbol(ficheros, dirs, nullptr, nullptr);
}

int BrondelClient::siguienteArbol(StrArray* ficheros, StrArray* dirs,
                                  std::vector<AtributosEntrada>* af,
                                  std::vector<AtributosEntrada>* ad) {
  if (af) af->clear();
  if (ad) ad->clear();
  if (!ficheros || !dirs) {
    falla(kFalloArgumento);
    return kArbolFallido;
  }
  ficheros->clear();
  dirs->clear();
  if (!socket || !socket->conectado()) {
    falla(kFalloSinConexion);
    return kArbolFallido;
  }
  const int f = leeListado(ficheros, dirs, af, ad, true);
  if (f == kArbolFin || f == kArbolNoListado) {
    fallo_ = kFalloNinguno;
    return f == kArbolFin ? kArbolAcabado : kArbolSinListar;
  }
  if (f != kFalloNinguno) {
    // What cannot be this directory's record: the rest could be taken for later answers.
    if (af) af->clear();
    if (ad) ad->clear();
    cortaLista(ficheros, dirs, f);
    return kArbolFallido;
  }
  fallo_ = kFalloNinguno;
  return kArbolListado;
}

bool BrondelClient::pideResumenes(const std::vector<std::string>& rutas,
                                  std::vector<Resumen>* resumenes) {
  resumenes->clear();
  if (!socket || !socket->conectado()) return falla(kFalloSinConexion);
  if (!(concedidas_ & kExtAtributos) || rutas.empty()) return falla(kFalloArgumento);
  for (const std::string& r : rutas)
    if (r.size() >= static_cast<std::size_t>(kLenPath)) return falla(kFalloArgumento);
  const std::size_t n = rutas.size(), porPedido = static_cast<std::size_t>(kMaxLote);
  const std::size_t pedidos = (n + porPedido - 1) / porPedido;
  // Requests go out ahead of the answers, a few at a time: the round trips overlap, and the
  // answers waiting unread never pass what the socket buffers hold.
  if (socket->recibePackageMs(0) != 0) {
    fueraDePaso();
    return falla(kFalloFueraDePaso);
  }
  std::vector<unsigned char> m;
  std::size_t enviados = 0;
  Respuesta r = Respuesta::kOk;
  while (resumenes->size() < n && r == Respuesta::kOk) {
    while (enviados < pedidos && enviados - resumenes->size() / porPedido < kResumenesEnVuelo) {
      const std::size_t ini = enviados * porPedido, k = std::min(porPedido, n - ini);
      m.assign(static_cast<std::size_t>(lenPideLote(static_cast<int>(k))), 0);
      ponLeI32(m.data(), ID_PIDE_RESUMENES);
      ponLeI32(m.data() + kLenId, static_cast<std::int32_t>(k));
      for (std::size_t i = 0; i < k; ++i)
        copiaSiCabe(reinterpret_cast<char*>(m.data() + kLenCabLote + i * kLenPath), kLenPath,
                    rutas[ini + i].c_str());
      if (socket->envia_package(m.data(), static_cast<int>(m.size()), 0) == 0) {
        r = Respuesta::kCortada;
        break;
      }
      ++enviados;
    }
    if (r != Respuesta::kOk) break;
    if (!recibeRespuesta(1)) {
      r = Respuesta::kNinguna;
      break;
    }
    // Each answer in its form: RESP_OK with a digest, or RESP_NO with none.
    const std::int32_t v = socket->len() == kLenResumen ? leeLeI32(socket->buf()) : -1;
    const std::uint64_t d = v >= 0 ? leeLe64(socket->buf() + kLenRespuesta) : 0;
    if (!(v == RESP_OK || (v == RESP_NO && d == 0))) {
      r = fueraDePaso();
      break;
    }
    resumenes->push_back(Resumen{v == RESP_OK, d});
  }
  if (r == Respuesta::kOk) {
    fallo_ = kFalloNinguno;
    return true;
  }
  resumenes->clear();
  socket->cierra();   // answers may still be on their way
  return falla(r == Respuesta::kFueraDePaso ? kFalloFueraDePaso : kFalloSinRespuesta);
}

// ---- Extensions (docs/PROTOCOL.md, section 4) ----

namespace {

const int kRodajaMs = 20;                        // a cancel is seen within this
const std::int64_t kTrozoPrefijo = 256 * 1024;   // bytes of the prefix digested at a time

// Follows DescargaFile for a batch sent one request at a time.
class UnoAUno : public BrondelClientLisener {
public:
  UnoAUno(BrondelClient* c, BrondelLoteLisener* l) : c_(c), l_(l) {}
  std::size_t indice = 0;
  // The first setStatus(0) comes before the file's stream, when the counts are still those
  // of the file before.
  void setStatus(double p) override {
    if (l_) l_->progreso(indice, p > 0 ? c_->getBytes() : 0, p > 0 ? c_->getTamano() : -1);
  }
  bool cancelTransfer() override { return l_ && l_->cancelLote(); }

private:
  BrondelClient* c_;
  BrondelLoteLisener* l_;
};

}   // namespace

int BrondelClient::esperaPaquete(const Cancela& cancela, int* fallo) {
  using Reloj = std::chrono::steady_clock;
  const Reloj::time_point fin = Reloj::now() + std::chrono::milliseconds(esperaRespuesta_);
  for (;;) {
    if (cancela && cancela()) {
      socket->cierra();
      *fallo = kFalloTransferencia;
      return -1;
    }
    if (socket->recibePackageMs(kRodajaMs) != 0) return 1;
    if (!socket->conectado() || Reloj::now() >= fin) {
      *fallo = caida_ ? kFalloCortada : kFalloSinRespuesta;
      socket->cierra();   // whatever comes now would be taken for a later answer
      return 0;
    }
  }
}

bool BrondelClient::enviaTerminal(char tipo) { return socket->envia_package(&tipo, 1, 0) == 1; }

// The stream's form is checked by the one receiver of the stream (flujo::Receptor); what
// breaks it closes the connection (nothing of it is stored past the break, and nothing of it
// can be taken for the next answer), as does a malformed terminal. A local write that fails
// refuses the stream at once ('C') and discards the rest of it up to the sender's terminal.
BrondelClient::Recibo BrondelClient::recibeDirecto(Cb_file* destino, std::int64_t base,
                                                   const Cancela& cancela, int* fallo) {
  bool descarta = destino == nullptr;
  if (descarta && !enviaTerminal(flujo::kCancela)) {
    *fallo = kFalloCortada;
    return Recibo::kRoto;
  }
  flujo::Receptor& rx = *receptor_;
  bytesDirectos_ = base;
  tamanoDirecto_ = -1;
  for (;;) {
    int r = esperaPaquete(cancela, fallo);
    if (r <= 0) return Recibo::kRoto;
    const flujo::Receptor::Paso paso = rx.alimenta(socket->buf(), socket->len());
    // With the bytes already held, the whole file's size must still be a size.
    if (paso == flujo::Receptor::Paso::kSigue &&
        rx.tamano() <= std::numeric_limits<std::int64_t>::max() - base) {
      tamanoDirecto_ = base + rx.tamano();
      continue;
    }
    if (paso == flujo::Receptor::Paso::kGuarda) {
      const std::int64_t tam = rx.tamano();
      const std::int64_t recibidos = rx.recibidos();
      // set_it does not write to its buffer: the socket's bytes go straight to the file.
      if (!descarta && !destino->set_it(const_cast<char*>(rx.datos()), rx.nDatos())) {
        descarta = true;
        *fallo = kFalloLocal;
        if (!enviaTerminal(flujo::kCancela)) {
          *fallo = kFalloCortada;
          return Recibo::kRoto;
        }
      }
      bytesDirectos_ = base + recibidos;
      if (lisenerLote_) lisenerLote_->progreso(indiceLote_, base + recibidos, base + tam);
      if (lisener && !lisenerLote_ && tam + base > 0) {
        double pc = 100.0 * static_cast<double>(base + recibidos) / static_cast<double>(base + tam);
        if (pc > ultimoPorcentaje) {
          ultimoPorcentaje = pc;
          lisener->setStatus(pc);
        }
      }
      continue;
    }
    if ((paso == flujo::Receptor::Paso::kBien || paso == flujo::Receptor::Paso::kMal) &&
        !rx.malformado()) {
      if (descarta) {   // 'C' said already
        if (destino == nullptr) *fallo = kFalloLocal;
        return Recibo::kFallo;
      }
      const bool bien = paso == flujo::Receptor::Paso::kBien;
      if (!enviaTerminal(bien ? flujo::kGuardado : flujo::kCancela)) {
        *fallo = kFalloCortada;
        return Recibo::kRoto;
      }
      if (bien) return Recibo::kOk;
      *fallo = kFalloTransferencia;
      return Recibo::kFallo;
    }
    fueraDePaso();
    *fallo = kFalloFueraDePaso;
    return Recibo::kRoto;
  }
}

bool BrondelClient::descargaLote(
    const std::vector<std::pair<std::string, std::string>>& remotoLocal, BrondelLoteLisener* l) {
  return descargaLote(remotoLocal, l, std::vector<std::string>());
}

bool BrondelClient::descargaLote(
    const std::vector<std::pair<std::string, std::string>>& remotoLocal, BrondelLoteLisener* l,
    const std::vector<std::string>& parciales) {
  int ultimo = kFalloNinguno;
  const std::function<void(std::size_t, int)> informa = [&](std::size_t i, int f) {
    fallo_ = f;
    if (f != kFalloNinguno) ultimo = f;
    if (l) l->finFichero(i, f == kFalloNinguno, f);
    textoLocal_ = nullptr;
  };
  if (socket && socket->conectado() && (concedidas_ & kExtLote)) {
    for (std::size_t ini = 0; ini < remotoLocal.size(); ini += kMaxLote)
      loteDirecto(remotoLocal, ini, std::min(remotoLocal.size(), ini + kMaxLote), l, parciales,
                  informa);
  } else {
    UnoAUno seguidor(this, l);
    BrondelClientLisener* antes = lisener;
    lisener = &seguidor;
    for (std::size_t i = 0; i < remotoLocal.size(); ++i) {
      if (l && l->cancelLote()) {
        informa(i, kFalloTransferencia);
        continue;
      }
      seguidor.indice = i;
      bool ok = DescargaFile(remotoLocal[i].first.c_str(), remotoLocal[i].second.c_str());
      informa(i, ok ? kFalloNinguno : fallo_);
    }
    lisener = antes;
  }
  fallo_ = ultimo;
  return ultimo == kFalloNinguno;
}

void BrondelClient::pideLoteDirecto(
    const std::vector<std::pair<std::string, std::string>>& remotoLocal, std::size_t ini,
    std::size_t fin, unsigned char* m, std::vector<std::size_t>* pedidos,
    const std::function<void(std::size_t, int)>& informa) {
  for (std::size_t i = ini; i < fin; ++i) {
    if (!socket->conectado()) {
      informa(i, kFalloSinConexion);
      continue;
    }
    const std::string& origen = remotoLocal[i].first;
    char* campo = reinterpret_cast<char*>(m + kLenCabLote + pedidos->size() * kLenPath);
    std::memset(campo, 0, kLenPath);
    if (origen.size() != std::strlen(origen.c_str()) ||
        !copiaSiCabe(campo, kLenPath, origen.c_str())) {
      informa(i, kFalloArgumento);
      continue;
    }
    if (Cb_file::sustituible(remotoLocal[i].second.c_str()) == 0) {
      textoLocal_ = kNoSustituible;
      fallo_ = kFalloLocal;
      informa(i, kFalloLocal);
      continue;
    }
    pedidos->push_back(i);
  }
}

int BrondelClient::enviaPideLote(const Cancela& cancela, unsigned char* m, std::size_t pedidos) {
  ponLeI32(m, ID_PIDE_LOTE);
  ponLeI32(m + kLenId, static_cast<std::int32_t>(pedidos));
  if (cancela()) {
    socket->cierra();
    return kFalloTransferencia;
  }
  if (socket->recibePackageMs(0) != 0) {
    fueraDePaso();
    return kFalloFueraDePaso;
  }
  if (socket->envia_package(m, lenPideLote(static_cast<int>(pedidos)), 0) == 0)
    return kFalloCortada;
  return kFalloNinguno;
}

int BrondelClient::anuncioLote(std::size_t k, const Cancela& cancela, int* fallo) {
  if (esperaPaquete(cancela, fallo) <= 0) return 0;
  // The announcement: exactly RESP_OK or RESP_NO and the index of this file in the request.
  const char* b = socket->buf();
  const std::int32_t v = socket->len() == kLenAnuncioLote ? leeLeI32(b) : -1;
  if ((v != RESP_OK && v != RESP_NO) ||
      leeLeI32(b + kLenRespuesta) != static_cast<std::int32_t>(k)) {
    fueraDePaso();
    *fallo = kFalloFueraDePaso;
    return 0;
  }
  return v == RESP_OK ? 1 : -1;
}

BrondelClient::Recibo BrondelClient::recibeDeLote(const char* local, const char* parcial,
                                                  const Cancela& cancela, int* fFichero) {
  std::string temporal;
  const int vecesLocal = errorLocal_.veces();
  Cb_file* destino = &file;
  const bool propio = *parcial != '\0';   // the caller's partial file
  if (propio ? file.abreParcial(local, parcial, false) == 0
             : file.abreTemporal(local, &temporal) == 0) {
    if (errorLocal_.veces() == vecesLocal) textoLocal_ = kNoSustituible;
    destino = nullptr;   // refused at once; its stream is discarded
  } else if (propio) {
    temporal = parcial;
  }
  receptor_->empieza();
  *fFichero = kFalloNinguno;
  const Recibo rc = recibeDirecto(destino, 0, cancela, fFichero);
  if (rc == Recibo::kOk) *fFichero = ponEnSitio(temporal, local);
  if (rc != Recibo::kOk || *fFichero != kFalloNinguno) {
    file.cierra();
    // What a broken connection left in the caller's partial file stays, to be continued.
    const bool guarda = propio && rc == Recibo::kRoto && *fFichero != kFalloLocal;
    if (!temporal.empty() && !guarda) Cb_file::borra(temporal.c_str());
  }
  return rc;
}

void BrondelClient::loteDirecto(const std::vector<std::pair<std::string, std::string>>& remotoLocal,
                                std::size_t ini, std::size_t fin, BrondelLoteLisener* l,
                                const std::vector<std::string>& parciales,
                                const std::function<void(std::size_t, int)>& informa) {
  const Cancela cancela = [l] { return l && l->cancelLote(); };
  directa_ = true;
  desde_ = 0;
  // What cannot be asked fails here, unasked, as DescargaFile would.
  std::vector<std::size_t> pedidos;
  std::vector<unsigned char> m(static_cast<std::size_t>(lenPideLote(kMaxLote)), 0);
  pideLoteDirecto(remotoLocal, ini, fin, m.data(), &pedidos, informa);
  if (pedidos.empty()) return;
  std::size_t k = 0;
  int f = enviaPideLote(cancela, m.data(), pedidos.size());
  for (; f == kFalloNinguno && k < pedidos.size(); ++k) {
    const std::size_t i = pedidos[k];
    indiceLote_ = i;
    lisenerLote_ = l;
    bytesDirectos_ = 0;
    tamanoDirecto_ = -1;
    if (l) l->progreso(i, 0, -1);
    const int anuncio = anuncioLote(k, cancela, &f);
    if (anuncio == 0) break;
    if (anuncio < 0) {
      informa(i, kFalloRechazo);
      continue;
    }
    const char* parcial = i < parciales.size() ? parciales[i].c_str() : "";
    int fFichero = kFalloNinguno;
    const Recibo rc = recibeDeLote(remotoLocal[i].second.c_str(), parcial, cancela, &fFichero);
    fallo_ = fFichero;
    informa(i, fFichero);
    if (rc == Recibo::kRoto) {
      f = fFichero;
      ++k;
      break;
    }
  }
  lisenerLote_ = nullptr;
  // Once the connection is gone, every file left fails the same way.
  for (; k < pedidos.size(); ++k) informa(pedidos[k], f == kFalloNinguno ? kFalloSinConexion : f);
}

bool BrondelClient::descargaDesde(const char* origen, const char* destino, const char* parcial) {
  ultimoPorcentaje = 0;
  textoLocal_ = nullptr;
  desde_ = 0;
  if (lisener) lisener->setStatus(0);
  if (!socket) return fallaDescarga(kFalloSinConexion);
  if (!origen || !destino || !parcial || std::strlen(origen) >= static_cast<std::size_t>(kLenPath))
    return fallaDescarga(kFalloArgumento);
  if (Cb_file::sustituible(destino) == 0) {
    textoLocal_ = kNoSustituible;
    return fallaDescarga(kFalloLocal);
  }
  bool ok = false;
  bool vaciar = false;
  if (socket->conectado() && (concedidas_ & kExtDesde)) {
    ok = desdeDirecto(origen, destino, parcial, &vaciar);
  } else {
    // The plain request: parcial is written again from its start.
    if (!preparaDescarga(origen, true, &file)) return false;
    if (file.abreParcial(destino, parcial, false) == 0) return fallaDescarga(kFalloLocal);
    ok = descarga();
  }
  file.cierra();
  if (ok) {
    const int f = ponEnSitio(parcial, destino);
    if (f != kFalloNinguno) ok = falla(f);
  }
  if (vaciar && file.abreEscritura(parcial) != 0) file.cierra();
  if (lisener) lisener->finTransfer(ok);
  if (ok) fallo_ = kFalloNinguno;
  return ok;
}

// The prefix held in parcial digested, then ID_PIDE_DESDE; a prefix the server does not have
// is given up for the whole file, asked the same way from 0. *vaciar: the bytes stored
// failed the stream's digest.
bool BrondelClient::desdeDirecto(const char* origen, const char* destino, const char* parcial,
                                 bool* vaciar) {
  directa_ = true;
  bytesDirectos_ = 0;
  tamanoDirecto_ = -1;
  const Cancela cancela = [this] { return lisener && lisener->cancelTransfer(); };
  if (file.abreParcial(destino, parcial, true) == 0) return falla(kFalloLocal);
  std::int64_t desde = file.size();
  if (desde < 0) return falla(kFalloLocal);
  for (int intento = 0; intento < 2; ++intento) {
    receptor_->empieza();
    std::vector<char> b(static_cast<std::size_t>(std::min(desde, kTrozoPrefijo)));
    for (std::int64_t leidos = 0; leidos < desde;) {
      const std::int64_t n = std::min(kTrozoPrefijo, desde - leidos);
      if (file.getNext_it(b.data(), n) != n) return falla(kFalloLocal);
      receptor_->prefijo(b.data(), static_cast<std::size_t>(n));
      leidos += n;
    }
    preparaMensaje(ID_PIDE_DESDE);
    if (!copiaSiCabe(campo(mensaje, kCuerpo), kLenPath, origen)) return falla(kFalloArgumento);
    ponLe64(mensaje + kCuerpo + kLenPath, static_cast<std::uint64_t>(desde));
    ponLe64(mensaje + kCuerpo + kLenPath + kLenLe64, receptor_->resumen());
    Respuesta r = preguntaCruda(mensaje, kLenPideDesde, 1);
    if (r != Respuesta::kOk) return fallaPregunta(r);
    const char* a = socket->buf();
    const int len = socket->len();
    if (len == kLenRespuesta && leeLeI32(a) == RESP_NO) return falla(kFalloRechazo);
    if (len == kLenRespuesta && leeLeI32(a) == RESP_DIFIERE && desde > 0) {
      // Another file under that name now: fetched whole, from 0.
      if (file.abreParcial(destino, parcial, false) == 0 || file.abreLecturaEscritura(parcial) == 0)
        return falla(kFalloLocal);
      desde = 0;
      continue;
    }
    // Only the start that was asked for: a stream from anywhere else is out of step.
    if (len != kLenRespuestaDesde || leeLeI32(a) != RESP_OK ||
        static_cast<std::int64_t>(leeLe64(a + kLenRespuesta)) != desde) {
      fueraDePaso();
      return falla(kFalloFueraDePaso);
    }
    desde_ = desde;
    if (!file.setPosition_it(desde)) {
      file.cierra();   // the stream is refused at once and discarded
      int f = kFalloLocal;
      recibeDirecto(nullptr, desde, cancela, &f);
      return falla(f);
    }
    int f = kFalloNinguno;
    const Recibo rc = recibeDirecto(&file, desde, cancela, &f);
    if (rc == Recibo::kOk) return true;
    *vaciar = f == kFalloTransferencia && rc == Recibo::kFallo;
    return falla(f);
  }
  fueraDePaso();   // RESP_DIFIERE for a prefix of nothing
  return falla(kFalloFueraDePaso);
}
