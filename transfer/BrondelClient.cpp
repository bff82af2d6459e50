#include "BrondelClient.h"

#include <chrono>
#include <cstddef>
#include <cstring>

#include "Csock_cl.h"
#include "StrArray.h"
#include "copia_texto.h"
#include "protocolo.h"

namespace {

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
      textoLocal_(nullptr) {
  std::memset(mensaje, 0, sizeof mensaje);
  file.error = &errorLocal_;
}

BrondelClient::~BrondelClient() { delete socket; }

void BrondelClient::setLisener(BrondelClientLisener* l) { lisener = l; }

void BrondelClient::setEsperaRespuesta(int ms) {
  esperaRespuesta_ = ms > 0 ? ms : kEsperaRespuestaDefecto;
}

void BrondelClient::setEsperaConexion(int ms) {
  esperaConexion_ = ms > 0 ? ms : Csock_cl::kEsperaConexionDefecto;
}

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
BrondelClient::Respuesta BrondelClient::pregunta(int len, int intentos) {
  if (socket->recibePackageMs(0) != 0) return fueraDePaso();
  if (socket->envia_package(mensaje, len, 0) == 0) return Respuesta::kCortada;
  if (!recibeRespuesta(intentos)) return Respuesta::kNinguna;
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
  socket->setFlagCaida(&caida_);
  socket->setEsperaConexion(esperaConexion_);
  if (!ip || socket->conectar(ip, puerto) != 0) return falla(kFalloConexion);
  Respuesta r = probe();
  if (r != Respuesta::kOk)
    return falla(r == Respuesta::kFueraDePaso ? kFalloFueraDePaso : kFalloSinRespuesta);
  fallo_ = kFalloNinguno;
  return true;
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
  Respuesta r = pregunta(kLenPresenta, kIntentosPresenta);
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
  ultimoPorcentaje = 0;
  textoLocal_ = nullptr;
  if (lisener) lisener->setStatus(0);
  if (!socket) return fallaDescarga(kFalloSinConexion);
  if (!origen || !hayDestino) return fallaDescarga(kFalloArgumento);
  preparaMensaje(ID_PIDE_FILE);
  if (!copiaSiCabe(campo(mensaje, kCuerpo), kLenPath, origen))
    return fallaDescarga(kFalloArgumento);
  if (!transfer.setData(socket, datos)) return fallaDescarga(kFalloTransferencia);
  if (!transfer.setMode(0, kBloque, kBuffers)) return fallaDescarga(kFalloTransferencia);
  return true;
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
  if (ok && file.sustituye(temporal, destino) == 0) ok = falla(kFalloLocal);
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

std::int64_t BrondelClient::getBytes() { return transfer.bytes(); }

std::int64_t BrondelClient::getTamano() { return transfer.total(); }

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

bool BrondelClient::listaDir(const char* origen, StrArray* ficheros, StrArray* dirs) {
  if (ficheros) ficheros->clear();
  if (dirs) dirs->clear();
  if (!socket || !socket->conectado()) return falla(kFalloSinConexion);
  if (!origen || !ficheros || !dirs) return falla(kFalloArgumento);
  preparaMensaje(ID_GET_FILES);
  if (!copiaSiCabe(campo(mensaje, kCuerpo), kLenPath, origen)) return falla(kFalloArgumento);
  Respuesta r = pregunta(kLenPideFile, 1);
  if (r == Respuesta::kCortada) return cortaLista(ficheros, dirs, kFalloSinRespuesta);
  if (r != Respuesta::kOk) return fallaPregunta(r);

  // Count and storage block of the files, then of the subdirectories, each awaited for up
  // to the answer wait; the wait ends as soon as the package is in.
  StrArray* listas[2] = {ficheros, dirs};
  for (StrArray* lista : listas) {
    if (!recibeRespuesta(1)) return cortaLista(ficheros, dirs, kFalloSinRespuesta);
    if (socket->len() != kLenLe32) return cortaLista(ficheros, dirs, kFalloFueraDePaso);
    std::int32_t count = leeLeI32(socket->buf());
    if (!recibeRespuesta(1)) return cortaLista(ficheros, dirs, kFalloSinRespuesta);
    if (!leeBloque(socket->buf(), socket->len(), count, lista))
      return cortaLista(ficheros, dirs, kFalloFueraDePaso);
  }
  fallo_ = kFalloNinguno;
  return true;
}
