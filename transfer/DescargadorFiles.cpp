#include "DescargadorFiles.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "C_log.h"
#include "Cdir_manager.h"
#include "StrArray.h"
#include "copia_texto.h"
#include "log_cliente.h"
#include "rutas.h"

namespace {

const int kEsperaInicialMs = 100;            // before the batch connects
const std::size_t kMaxRuta = kLenPath - 1;   // characters of a destination path

// The file-name part of an entry names a file inside the destination directory: not empty,
// not "." or ".." (the directory itself or its parent) and, where names are Windows names,
// nothing the system would rewrite into another name (trailing dot or space, ':' streams,
// device names).
bool nombreValido(const char* nombre) {
  return nombre[0] != '\0' && std::strcmp(nombre, ".") != 0 && rutaPermitidaLocal(nombre);
}

}   // namespace

DescargadorFiles::DescargadorFiles()
    : indice(0),
      total(0),
      files(nullptr),
      port(0),
      ipLarga(false),
      keyLarga(false),
      userLarga(false),
      dirLarga(false),
      cancelado(false),
      lisener(nullptr),
      ultimo(-1) {
  dirDestino[0] = '\0';
  ip[0] = '\0';
  key[0] = '\0';
  user[0] = '\0';
}

DescargadorFiles::~DescargadorFiles() {
  cancelado = true;
  // run() uses this object's members; the base destructor would join only after they are gone.
  join();
}

void DescargadorFiles::setServer(const char* ipServer, int puerto, const char* clave,
                                 const char* usuario) {
  join();
  ipLarga = !copiaSiCabe(ip, sizeof ip, ipServer);
  port = puerto;
  keyLarga = !copiaSiCabe(key, sizeof key, clave);
  userLarga = !copiaSiCabe(user, sizeof user, usuario);
}

bool DescargadorFiles::iniciaDescarga(StrArray* lista, const char* dir, BrondelClientLisener* l) {
  join();                     // a batch that has told its end may still be closing
  if (vivo()) return false;   // called from the batch's own thread
  dirLarga = !copiaSiCabe(dirDestino, sizeof dirDestino, dir);
  files = lista;
  lisener = l;
  indice = 0;
  total = 0;
  ultimo = -1;
  cancelado = false;
  return lanza(nullptr) == 1;
}

void DescargadorFiles::cancelaDesc() {
  cancelado = true;
  join();
}

void DescargadorFiles::setStatus(double porcentaje) {
  if (!lisener || total <= 0) return;
  // File indice of total at porcentaje: 100 * (indice + porcentaje / 100) / total overall.
  double v = 100.0 * (indice + porcentaje / 100.0) / total;
  if (v < 0) v = 0;
  if (v > 100) v = 100;
  if (v <= ultimo) return;
  ultimo = v;
  lisener->setStatus(v);
}

void DescargadorFiles::finTransfer(bool ok) { (void)ok; }

void DescargadorFiles::termina(bool ok) {
  if (lisener) lisener->finTransfer(ok);
}

bool DescargadorFiles::textosCaben() {
  if (!ipLarga && !keyLarga && !userLarga && !dirLarga) return true;
  termina(false);
  if (ipLarga)
    C_log::log(kTagCliente, "Direccion del servidor demasiado larga");
  else if (userLarga)
    C_log::log(kTagCliente, "Nombre de usuario demasiado largo");
  else if (keyLarga)
    C_log::log(kTagCliente, "Clave demasiado larga");
  else
    C_log::log(kTagCliente, "Directorio de destino demasiado largo");
  return false;
}

void DescargadorFiles::run() {
  BrondelClient cliente;   // dropped at the end; without a goodbye unless one went out
  cliente.setLisener(this);
  std::this_thread::sleep_for(std::chrono::milliseconds(kEsperaInicialMs));
  if (!textosCaben()) return;

  if (!cliente.conecta(ip, port)) {
    termina(false);
    logErrorConexion(ip, port);
    return;
  }
  if (!cliente.Presenta(user, key)) {
    termina(false);
    logErrorPresentacion(user);
    return;
  }

  total = files ? files->count() : 0;
  // A directory named without its final separator still takes the files inside it.
  std::size_t largo = std::strlen(dirDestino);
  const char separador[2] = {
      largo > 0 && dirDestino[largo - 1] != '/' && dirDestino[largo - 1] != '\\' ? kSeparadorRuta
                                                                                 : '\0',
      '\0'};
  for (int i = 0; i < total; ++i) {
    if (cancelado) break;
    indice = i;
    const char* entrada = files->get(i);
    char nombre[Cdir_manager::kLenNombre];
    Cdir_manager::nombre_archivo(entrada, nombre);
    char destino[sizeof dirDestino + 1 + sizeof nombre];
    std::snprintf(destino, sizeof destino, "%s%s%s", dirDestino, separador, nombre);
    bool ok = nombreValido(nombre) && std::strlen(destino) <= kMaxRuta &&
              cliente.DescargaFile(entrada, destino);
    if (!ok) {
      termina(false);
      logErrorDescarga(entrada, destino);
      return;
    }
    setStatus(100);   // the file is complete, whatever the last poll saw
  }

  if (!cliente.desconecta()) {
    termina(false);
    logErrorDespedida(ip, port);
    return;
  }
  termina(true);
  logFinalFeliz();
}
