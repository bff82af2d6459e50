#include "BrondelClient.h"

#include <chrono>
#include <cstddef>
#include <cstring>

#include "Csock_cl.h"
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

// The text field that starts at pos of a message buffer.
char* campo(unsigned char* mensaje, std::size_t pos) {
  return reinterpret_cast<char*>(mensaje + pos);
}

}  // namespace

BrondelClient::BrondelClient()
    : socket(nullptr),
      ultimoPorcentaje(0),
      lisener(nullptr),
      esperaRespuesta_(kEsperaRespuestaDefecto) {
  std::memset(mensaje, 0, sizeof mensaje);
}

BrondelClient::~BrondelClient() { delete socket; }

void BrondelClient::setLisener(BrondelClientLisener* l) { lisener = l; }

void BrondelClient::setEsperaRespuesta(int ms) {
  esperaRespuesta_ = ms > 0 ? ms : kEsperaRespuestaDefecto;
}

bool BrondelClient::recibeRespuesta(int intentos) {
  using Reloj = std::chrono::steady_clock;
  const Reloj::time_point fin = Reloj::now() + std::chrono::milliseconds(esperaRespuesta_);
  for (int i = 0; i < intentos; ++i) {
    long long resto =
        std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now()).count();
    if (resto < 0) resto = 0;
    // The attempts left share what is left of the wait; each returns when a package is in.
    if (socket->recibe_package_ms(static_cast<int>(resto / (intentos - i))) != 0) return true;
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

bool BrondelClient::probe() {
  preparaMensaje(ID_OK);
  if (socket->envia_package(mensaje, kLenId, 0) == 0) return false;
  if (!recibeRespuesta(1)) return false;
  return socket->len() == kLenRespuesta && leeLeI32(socket->buf()) == RESP_OK;
}

bool BrondelClient::conecta(const char* ip, int puerto) {
  delete socket;   // no goodbye on the old connection
  socket = new Csock_cl(nullptr, nullptr);
  if (!ip || socket->conectar(ip, puerto) != 0) return false;
  return probe();
}

bool BrondelClient::enviaOk() {
  if (!socket) return false;
  return probe();
}

bool BrondelClient::Presenta(const char* user, const char* key) {
  if (!socket || !user || !key) return false;
  // Longer texts are refused, never cut: a cut name would log in as another user.
  preparaMensaje(ID_PRESENTA);
  if (!copiaSiCabe(campo(mensaje, kName), kLenTexto, user) ||
      !copiaSiCabe(campo(mensaje, kClave), kLenTexto, key))
    return false;
  if (socket->envia_package(mensaje, kLenPresenta, 0) == 0) return false;
  if (!recibeRespuesta(kIntentosPresenta)) return false;
  return socket->len() >= kLenRespuesta && leeLeI32(socket->buf()) == RESP_OK;
}

bool BrondelClient::fallaDescarga() {
  if (lisener) lisener->finTransfer(false);
  return false;
}

bool BrondelClient::DescargaFile(const char* origen, const char* destino) {
  ultimoPorcentaje = 0;
  if (lisener) lisener->setStatus(0);
  if (!socket) return fallaDescarga();
  // Checked before anything is made or sent; a longer path is refused, never cut: a cut
  // path would fetch another file.
  if (!origen || !destino) return fallaDescarga();
  preparaMensaje(ID_PIDE_FILE);
  if (!copiaSiCabe(campo(mensaje, kCuerpo), kLenPath, origen)) return fallaDescarga();

  if (!transfer.setData(socket, &file)) return fallaDescarga();
  if (!transfer.setMode(0, kBloque, kBuffers)) return fallaDescarga();
  // The destination is untouched until the copy is complete: the data go into a temporary
  // file beside it, made now, so a destination that cannot be written fails unasked.
  std::string temporal;
  if (file.abreTemporal(destino, &temporal) == 0) return fallaDescarga();

  bool ok = descarga() && file.sustituye(temporal, destino) != 0;
  if (!ok) {
    file.cierra();
    Cb_file::borra(temporal.c_str());
  }
  if (lisener) lisener->finTransfer(ok);
  return ok;
}

// Sends the file request built in the message buffer and receives the file into the open
// file. true when the stream ended complete: every byte stored and the digest right.
bool BrondelClient::descarga() {
  if (socket->envia_package(mensaje, kLenPideFile, 0) == 0) return false;
  if (!recibeRespuesta(1)) return false;
  if (socket->len() < kLenRespuesta || leeLeI32(socket->buf()) != RESP_OK) return false;

  if (!transfer.start()) return false;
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
  return !transfer.isCanceled();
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
