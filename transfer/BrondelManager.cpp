#include "BrondelManager.h"

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "C_clave.h"
#include "C_cuentas.h"
#include "C_log.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "Csock_cl.h"
#include "DataTransfer.h"
#include "IDataUserProvider.h"
#include "StrArray.h"
#include "flujo.h"
#include "mardek_port.h"
#include "resumenes.h"
#include "rutas.h"

namespace {

const char* const kTag = "ProcClient";
const int kMaxIntentosVacios = 1000;   // the 1001st empty attempt in a row ends the process
const int kPausaTransferMs = 10;
const int kRodajaPausaMs = 20;   // the refusal's pause looks at the stop flag this often
// Data bytes per 'D' of a stream of the extensions, and the most its send buffer holds: as
// much as a transfer in one piece of the engine, which the ring budget does not count.
const int kTrozo = 64 * 1024;
const int kCab = flujo::kCabecera;
using flujo::kLargoNumero;
// Data packages sent between two looks for what the receiver sent (its terminals and an
// early cancel): one look per MiB, not one receive call per package.
const int kTrozosEntreMiradas = 16;

// The framing of one stream package (length and type) at p; its body of cuerpo bytes follows.
char* ponTipo(char* p, char tipo, std::int64_t cuerpo) {
  return flujo::ponPaquete(p, tipo, nullptr, cuerpo) - cuerpo;
}

std::int64_t relojUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Byte-by-byte comparison up to the terminator, in a time that does not depend on where the
// first difference is. Both fields are NUL-terminated within their kLenClaveGuardada bytes.
bool mismaClave(const char* a, const char* b) {
  unsigned diff = 0;
  unsigned activo = 0xFFu;
  for (std::size_t i = 0; i < kLenClaveGuardada; ++i) {
    unsigned ca = static_cast<unsigned char>(a[i]);
    unsigned cb = static_cast<unsigned char>(b[i]);
    diff |= (ca ^ cb) & activo;
    activo &= 0u - static_cast<unsigned>(ca != 0);
  }
  return diff == 0;
}

// Asks the provider for user->name: through its lookup that tells a store that could not
// answer, when it has one; otherwise a user it does not give is unknown.
// That lookup is a second interface found by a cross-cast, not a third virtual of
// IDataUserProvider: that interface's slots are fixed (getDataUser, getServer, no virtual
// destructor), and a program built against the installed header implements it with those
// two slots alone, so a third one called through its table would run whatever lies there.
Busqueda busca(IDataUserProvider* provider, DataUser* user, char* guardada, char* rootPath) {
  if (!provider) return Busqueda::desconocido;
  if (auto* buscador = dynamic_cast<IBuscadorUsuarios*>(provider)) {
    Busqueda b = buscador->buscaUsuario(user, guardada, rootPath);
    guardada[kLenClaveGuardada - 1] = '\0';
    return b;
  }
  if (!provider->getDataUser(user, rootPath)) return Busqueda::desconocido;
  user->clave[kLenTexto - 1] = '\0';
  std::memcpy(guardada, user->clave, sizeof user->clave);
  return Busqueda::encontrado;
}

}   // namespace

const int BrondelManager::kPlazoPresentacionMs;
const int BrondelManager::kPausaRechazoMs;
const int BrondelManager::kEsperaConfirmacionMs;
const std::int64_t BrondelManager::kPrefijoPorMinuto;

std::uint32_t BrondelManager::extensionesDefecto() {
#if defined(BRONDEL_SIN_EXTENSIONES)
  return 0;
#else
  return kExtTodas;
#endif
}

BrondelManager::BrondelManager()
    : provider(nullptr),
      ended(false),
      disconnectFlag(nullptr),
      plazoPresentacionMs_(kPlazoPresentacionMs),
      pausaRechazoMs_(kPausaRechazoMs),
      extensiones_(extensionesDefecto()),
      prefijoPorMinuto_(kPrefijoPorMinuto),
      tls_(nullptr),
      tlsObligatorio_(false) {
  std::memset(&user, 0, sizeof user);
  rootPath[0] = '\0';
}

BrondelManager::~BrondelManager() {}

bool BrondelManager::envia(int valor) {
  unsigned char b[kLenRespuesta];
  ponLeI32(b, valor);
  return sock->envia_package(b, kLenRespuesta, 0) == 1;
}

bool BrondelManager::envia(const void* datos, int len) {
  return sock->envia_package(datos, len, 0) == 1;
}

// Declared in this order so they are destroyed as list 2, list 1, file, engine.
struct BrondelManager::Conversacion {
  DataTransfer transfer;
  Cb_file file;
  StrArray lista1;
  StrArray lista2;
  std::vector<AtributosEntrada> atributos1;   // of lista1 and lista2, under kExtAtributos
  std::vector<AtributosEntrada> atributos2;
  bool presentado = false;
  std::int64_t plazoUs = 0;   // the login's deadline (steady clock), 0: none
  char unida[kLenPath];
  // ---- the extensions ----
  std::uint32_t concedidas = 0;   // granted in the latest extended probe
  std::vector<char> salida;       // the packages of one write, at most kTrozo of data
  std::vector<char> pedido;       // a copy of the batch request being served
  XXH3_state_t* xx = XXH3_createState();
  int debidos = 0;                        // files sent whose terminal has not come
  std::deque<VersionFichero> versiones;   // of the files sent whose terminal has not come
  bool enCurso = false;                   // a file is being sent and its terminal has not come
  bool cortaActual = false;               // the receiver cancelled the file being sent
  std::int64_t prefijoDesdeUs = 0;        // start of the minute of prefix reading
  std::int64_t prefijoLeido = 0;          // bytes of prefixes read in it
  Conversacion() = default;
  ~Conversacion() { XXH3_freeState(xx); }
  Conversacion(const Conversacion&) = delete;
  Conversacion& operator=(const Conversacion&) = delete;
};

void BrondelManager::termina(const char* texto) {
  C_log::log(kTag, "%s", texto);
  ended = true;
}

const char* BrondelManager::une(Conversacion& c, const char* paquete) {
  char campo[kLenPath];
  std::memcpy(campo, paquete + kLenId, kLenPath);
  campo[kLenPath - 1] = '\0';
  // root then request, as they stand, cut to kLenPath - 1 characters
  std::size_t n = 0;
  for (const char* t : {static_cast<const char*>(rootPath), static_cast<const char*>(campo)})
    for (; *t && n < kLenPath - 1; ++t) c.unida[n++] = *t;
  c.unida[n] = '\0';
  if (!c.presentado) return nullptr;
  std::size_t lr = std::strlen(rootPath);
  const char* parte = lr <= n ? c.unida + lr : c.unida + n;
  return rutaPermitidaLocal(parte) ? parte : nullptr;
}

void BrondelManager::rechaza(std::int64_t desdeUs, std::int32_t respuesta) {
  rootPath[0] = '\0';
  const std::int64_t hasta = desdeUs + std::int64_t{pausaRechazoMs_} * 1000;
  for (;;) {
    std::int64_t resta = hasta - relojUs();
    if (resta <= 0 || leeFlag(sock->flag())) break;
    std::this_thread::sleep_for(std::chrono::microseconds(
        resta < kRodajaPausaMs * 1000 ? resta : std::int64_t{kRodajaPausaMs} * 1000));
  }
  envia(respuesta);
  sock->anotaRechazo();
  ended = true;
}

void BrondelManager::run() {
  Conversacion c;
  int vacios = 0;
  const std::int64_t plazo = relojUs() + std::int64_t{plazoPresentacionMs_} * 1000;
  c.plazoUs = plazoPresentacionMs_ > 0 ? plazo : 0;

  C_log::log(kTag, "Iniciada Conexion");
  if (!c.xx || !c.transfer.setData(sock, &c.file) ||
      !c.transfer.setMode(DataTransfer::kEmisor, kBloque, kBuffers)) {
    C_log::log(kTag, "error al iniciar buffers de transmision");
    ended = true;
  }

  while (!ended) {
    if (leeFlag(sock->flag())) break;
    if (leeFlag(disconnectFlag)) {
      termina("Sale por desconexion del socket");
      continue;
    }
    // Before login only: what the peer sends meanwhile does not extend it.
    if (!c.presentado && plazoPresentacionMs_ > 0 && relojUs() >= plazo) {
      termina("Sobrepasado plazo de presentacion");
      continue;
    }
    if (!sock->recibe_package(0)) {
      if (++vacios > kMaxIntentosVacios) {
        termina("Sobrepasado tiempo de espera.");
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;
    }
    vacios = 0;
    const int len = sock->len();
    const char* paquete = sock->buf();
    if (len < kLenId) {
      termina("Datos erroneos");
      continue;
    }
    const std::uint32_t id = static_cast<std::uint32_t>(leeLeI32(paquete));

    switch (id) {
      case ID_OK:
        probe(c, paquete, len);
        break;
      case ID_PRESENTA:
        presenta(c, paquete, len);
        break;
      case ID_PIDE_FILE:
        pideFile(c, paquete, len);
        break;
      case ID_DESCONECTA:
        termina("Recibida desconexion");
        break;
      case ID_GET_FILES:
        getFiles(c, paquete, len);
        break;
      case ID_PIDE_LOTE:   // only once granted: otherwise as unknown as to an old server
        if (c.concedidas & kExtLote)
          pideLote(c, paquete, len);
        else
          termina("Id cab no reconocido");
        break;
      case ID_PIDE_DESDE:
        if (c.concedidas & kExtDesde)
          pideDesde(c, paquete, len);
        else
          termina("Id cab no reconocido");
        break;
      case ID_GET_ARBOL:
        if (c.concedidas & kExtArbol)
          getArbol(c, paquete, len);
        else
          termina("Id cab no reconocido");
        break;
      case ID_PIDE_RESUMENES:
        if (c.concedidas & kExtAtributos)
          pideResumenes(c, paquete, len);
        else
          termina("Id cab no reconocido");
        break;
      default:
        termina("Id cab no reconocido");
        break;
    }
  }

  Cb_file::olvidaRaices();   // the root held open for this connection's requests
  C_log::log(kTag, "Se desconecta proceso");
}

void BrondelManager::presenta(Conversacion& c, const char* paquete, int len) {
  if (len != kLenPresenta) {
    termina("Paquete de presentacion defectuoso");
    return;
  }
  const std::int64_t llegada = relojUs();
  if (tlsObligatorio_ && !sock->cifrado()) {
    C_log::log(kTag, "Presentacion sin cifrar rechazada desde %s", sock->direccion());
    rechaza(llegada);
    return;
  }
  std::memcpy(&user, paquete + kLenId, sizeof user);
  user.name[kLenTexto - 1] = '\0';
  user.clave[kLenTexto - 1] = '\0';
  // Both keys in fields of one size, zero-filled, for the comparison.
  char recibida[kLenClaveGuardada] = {};
  std::memcpy(recibida, user.clave, sizeof user.clave);
  char guardada[kLenClaveGuardada] = {};
  rootPath[0] = '\0';
  c.presentado = false;
  const Busqueda b = busca(provider, &user, guardada, rootPath);
  if (b == Busqueda::noDisponible) {
    // Where the client asked for it, it is told apart from a wrong key: it may try again.
    rechaza(llegada, (c.concedidas & kExtReintenta) ? RESP_REINTENTA : RESP_NO);
    C_log::log(kTag, "Base de usuarios no disponible para usuario %s", user.name);
    C_log::log(kTag, "Error al pillar datos de usuario: %s", user.name);
    return;
  }
  bool conocido = b == Busqueda::encontrado;
  // A hash dearer than a login may cost would let one login hold a thread past the refusal
  // pause, and tell a known name by the time its refusal takes.
  if (conocido && C_clave::esHash(guardada) &&
      C_clave::iteraciones(guardada) > C_clave::kMaxIteracionesPresentacion) {
    C_log::log(kTag, "Hash de clave con demasiadas iteraciones para usuario %s", user.name);
    conocido = false;
  }
  if (conocido) {
    rootPath[kLenRoot - 1] = '\0';
    // The root rule of a login: transfer/rutas.h (preparaRaiz).
    switch (preparaRaiz(rootPath, sizeof rootPath)) {
      case RaizLogin::kValida:
        break;
      case RaizLogin::kVacia:
        C_log::log(kTag, "Raiz vacia para usuario %s", user.name);
        conocido = false;
        break;
      case RaizLogin::kNoAbsoluta:
        C_log::log(kTag, "Raiz no absoluta para usuario %s: %s", user.name, rootPath);
        conocido = false;
        break;
      case RaizLogin::kDemasiadoLarga:
        C_log::log(kTag, "Raiz demasiado larga para usuario %s", user.name);
        conocido = false;
        break;
    }
  }
  if (!conocido) {
    rechaza(llegada);
    C_log::log(kTag, "Error al pillar datos de usuario: %s", user.name);
    return;
  }
  // A stored key that is empty is no key: it would let in anyone who knows the name.
  if (guardada[0] == '\0') {
    rechaza(llegada);
    C_log::log(kTag, "Clave vacia para usuario %s", user.name);
    return;
  }
  // A stored password hash is checked by deriving from the key that came; any other stored
  // key is compared as given.
  const bool vale = C_clave::esHash(guardada)
                        ? C_clave::comprueba(guardada, recibida, std::strlen(recibida))
                        : mismaClave(guardada, recibida);
  if (!vale) {
    rechaza(llegada);
    C_log::log(kTag, "Clave erronea para usuario %s", user.name);
    return;
  }
  c.presentado = true;
  C_log::log(kTag, "Presentado usuario %s", user.name);
  // The login stands; without this line every request would be refused with no word why.
  if (!C_cuentas::listable(rootPath))
    C_log::log(kTag, "Raiz inaccesible para usuario %s: %s", user.name, rootPath);
  if (!envia(RESP_OK)) termina("Error al enviar ok en presentacion");
}

void BrondelManager::pideFile(Conversacion& c, const char* paquete, int len) {
  if (len != kLenPideFile) {
    termina("Paquete ok defectuoso");
    return;
  }
  const char* parte = une(c, paquete);
  C_log::log(kTag, "Peticion de descarga de archivo %s", c.unida);
  if (!parte || !c.file.abreBajo(rootPath, parte)) {
    if (!envia(RESP_NO)) termina("Error al enviar no en descarga");
    return;
  }
  // The answer leaves in the same write as the start of the stream.
  unsigned char ok[kLenRespuesta];
  ponLeI32(ok, RESP_OK);
  if (sock->encolaPackage(ok, kLenRespuesta) != 1) {
    c.file.cierra();
    termina("Error al enviar ok");
    return;
  }
  if (!c.transfer.start()) {
    c.file.cierra();
    termina("Error al iniciar descarga");
    return;
  }
  // Only the engine's end is awaited: no package is read and no flag looked at. Each wait
  // starts on the socket itself (a look before it, as currando takes, would find nothing).
  while (!c.transfer.esperaFin(kPausaTransferMs)) {
  }
  c.file.cierra();
  if (c.transfer.isCanceled())
    termina("Error al descargar archivo");
  else
    C_log::log(kTag, "Descarga archivo Exitosa");
}

bool BrondelManager::enviaAtributos(Conversacion& c, const std::vector<AtributosEntrada>& a) {
  c.salida.resize(a.size() * static_cast<std::size_t>(kLenAtributos));
  unsigned char* p = reinterpret_cast<unsigned char*>(c.salida.data());
  for (const AtributosEntrada& x : a) {
    ponAtributos(p, x.tamano, x.tiempoNs, x.permisos);
    p += kLenAtributos;
  }
  return envia(c.salida.data(), static_cast<int>(c.salida.size()));
}

void BrondelManager::liberaAtributos(Conversacion& c) {
  std::vector<AtributosEntrada>().swap(c.atributos1);
  std::vector<AtributosEntrada>().swap(c.atributos2);
  std::vector<char>().swap(c.salida);   // the attributes' package was built there
}

bool BrondelManager::enviaListado(Conversacion& c, const StrArray& ficheros, const StrArray& dirs) {
  const bool atributos = (c.concedidas & kExtAtributos) != 0;
  return envia(ficheros.count()) && envia(ficheros.storage(), ficheros.storageLen()) &&
         (!atributos || enviaAtributos(c, c.atributos1)) && envia(dirs.count()) &&
         envia(dirs.storage(), dirs.storageLen()) &&
         (!atributos || enviaAtributos(c, c.atributos2));
}

// The room a listing holds while it is sent: its names, and their attributes with the
// package that carries them.
long long BrondelManager::costeListado(const Conversacion& c, const StrArray& ficheros,
                                       const StrArray& dirs) {
  const std::size_t atributos =
      (c.atributos1.size() + c.atributos2.size()) *
      (sizeof(AtributosEntrada) + static_cast<std::size_t>(kLenAtributos));
  return ficheros.reservado() + dirs.reservado() + static_cast<long long>(atributos);
}

// The listing of ruta below the root into ficheros and dirs, with the attributes into
// c.atributos1 and c.atributos2 where the client was granted them.
bool BrondelManager::lista(Conversacion& c, const char* ruta, StrArray* ficheros, StrArray* dirs) {
  const bool atributos = (c.concedidas & kExtAtributos) != 0;
  return Cdir_manager::listarBajo(rootPath, ruta, ficheros, dirs,
                                  atributos ? &c.atributos1 : nullptr,
                                  atributos ? &c.atributos2 : nullptr, nullptr) != 0;
}

void BrondelManager::getFiles(Conversacion& c, const char* paquete, int len) {
  C_log::log(kTag, "Recibida peticion de getFiles");
  if (len != kLenPideFile) {
    termina("Paquete ok defectuoso");
    return;
  }
  const char* parte = une(c, paquete);
  bool listado = parte && lista(c, parte, &c.lista1, &c.lista2);
  // While it is being sent, the listing counts with the downloads' buffers, so that
  // connections that do not read cannot hold more than that budget between them; one that
  // does not fit now is refused as a listing that failed.
  DataTransfer::Reserva reserva(listado ? costeListado(c, c.lista1, c.lista2) : 0);
  if (listado && !reserva.ok()) {
    C_log::log(kTag, "Sin memoria para el listado");
    listado = false;
  }
  if (!listado) {
    c.lista1.libera();
    c.lista2.libera();
    liberaAtributos(c);
    if (!envia(RESP_NO)) termina("Error al enviar no");
    return;
  }
  // Every send is made; a failure ends the process, but only after the remaining ones.
  const bool conAtributos = (c.concedidas & kExtAtributos) != 0;
  if (!envia(RESP_OK)) termina("Error al enviar ok");
  if (!envia(c.lista1.count())) termina("Error al enviar strArray");
  if (!envia(c.lista1.storage(), c.lista1.storageLen())) termina("Error al enviar strArray");
  if (conAtributos && !enviaAtributos(c, c.atributos1)) termina("Error al enviar strArray");
  if (!envia(c.lista2.count())) termina("Error al enviar strArray");
  if (!envia(c.lista2.storage(), c.lista2.storageLen())) termina("Error al enviar strArray");
  if (conAtributos && !enviaAtributos(c, c.atributos2)) termina("Error al enviar strArray");
  // An idle connection holds no listing.
  c.lista1.libera();
  c.lista2.libera();
  liberaAtributos(c);
}

// ---- the extensions (docs/PROTOCOL.md, section 4) ----

namespace {

std::string bajo(const std::string& dir, const char* nombre) {
  if (dir.empty()) return nombre;
  const char u = dir.back();
  return u == '/' || u == '\\' ? dir + nombre : dir + "/" + nombre;
}

}   // namespace

// The listing of the directory asked for, then of each directory below it, depth first, each
// as it is read: what is held is the subdirectories still to walk on the way down.
void BrondelManager::getArbol(Conversacion& c, const char* paquete, int len) {
  C_log::log(kTag, "Recibida peticion de getArbol");
  if (len != kLenPideFile) {
    termina("Paquete ok defectuoso");
    return;
  }
  struct Nivel {
    std::string ruta;
    StrArray subdirs;
    int siguiente = 0;
  };
  std::vector<std::unique_ptr<Nivel>> pila;
  pila.emplace_back(new Nivel);
  StrArray ficheros;
  const char* parte = une(c, paquete);
  bool listado = parte && lista(c, parte, &ficheros, &pila[0]->subdirs);
  // Each listing counts with the downloads' buffers while it is sent, as ID_GET_FILES's does:
  // the first one that does not fit refuses the request; one below it is sent as not listed,
  // and nothing below that one is walked.
  std::unique_ptr<DataTransfer::Reserva> reserva;
  auto cabe = [&](const StrArray& d) {
    reserva.reset(new DataTransfer::Reserva(costeListado(c, ficheros, d)));
    if (reserva->ok()) return true;
    C_log::log(kTag, "Sin memoria para el listado");
    return false;
  };
  if (listado && !cabe(pila[0]->subdirs)) listado = false;
  if (!listado) {
    liberaAtributos(c);
    if (!envia(RESP_NO)) termina("Error al enviar no");
    return;
  }
  pila[0]->ruta = parte;
  const std::size_t lenRaiz = std::strlen(rootPath);
  long entradas = 0;
  auto envio = [&](const StrArray& d) {
    entradas += ficheros.count() + d.count();
    const bool ok = enviaListado(c, ficheros, d);
    reserva.reset();
    ficheros.libera();
    return ok;
  };
  if (!envia(RESP_OK) || !envio(pila[0]->subdirs)) {
    termina("Error al enviar strArray");
    return;
  }
  while (!pila.empty() && entradas < kMaxEntradasArbol) {
    Nivel& n = *pila.back();
    if (n.siguiente == n.subdirs.count()) {
      pila.pop_back();
      continue;
    }
    std::unique_ptr<Nivel> hijo(new Nivel);
    hijo->ruta = bajo(n.ruta, n.subdirs.get(n.siguiente++));
    // Listed as its own ID_GET_FILES would be; otherwise not, and nothing below it.
    const bool lista = pila.size() <= static_cast<std::size_t>(kMaxProfundidadArbol) &&
                       lenRaiz + hijo->ruta.size() < static_cast<std::size_t>(kLenPath) &&
                       rutaPermitidaLocal(hijo->ruta.c_str()) &&
                       this->lista(c, hijo->ruta.c_str(), &ficheros, &hijo->subdirs) &&
                       cabe(hijo->subdirs);
    if (!lista) {
      reserva.reset();
      ficheros.libera();
    }
    if (!(lista ? envio(hijo->subdirs) : envia(kArbolNoListado))) {
      termina("Error al enviar strArray");
      return;
    }
    if (lista) pila.push_back(std::move(hijo));
  }
  if (!envia(kArbolFin)) termina("Error al enviar strArray");
  liberaAtributos(c);
}

int BrondelManager::respuestaLimite(const char* paquete, int len, std::int32_t limite,
                                    std::uint32_t extensiones, char* respuesta, int n) {
  if (!(extensiones & kExtLimite) || len != kLenProbeExtendido || n < kLenRespuestaLimite ||
      leeLeI32(paquete) != ID_OK ||
      std::memcmp(paquete + kLenId, kMarcaExtensiones, kLenMarca) != 0 ||
      !(leeLe32(paquete + kLenId + kLenMarca) & kExtLimite))
    return 0;
  ponLeI32(respuesta, RESP_LIMITE);
  ponLeI32(respuesta + kLenRespuesta, limite);
  return kLenRespuestaLimite;
}

// Only the exact extended form gets the extended answer; every other probe, and every probe
// to a server with the extensions off, gets the plain RESP_OK.
void BrondelManager::probe(Conversacion& c, const char* paquete, int len) {
  // TLS is offered by a server with a certificate, once per connection.
  const std::uint32_t ofrecidas = extensiones_ | (tls_ && !sock->cifrado() ? kExtTLS : 0u);
  if (ofrecidas == 0 || len != kLenProbeExtendido ||
      std::memcmp(paquete + kLenId, kMarcaExtensiones, kLenMarca) != 0) {
    if (!envia(RESP_OK)) termina("Error al enviar ok");
    return;
  }
  c.concedidas = leeLe32(paquete + kLenId + kLenMarca) & ofrecidas;
  unsigned char r[kLenRespuestaExtendida];
  ponLeI32(r, RESP_OK);
  std::memcpy(r + kLenRespuesta, kMarcaExtensiones, kLenMarca);
  ponLe32(r + kLenRespuesta + kLenMarca, c.concedidas);
  C_log::log(kTag, "Extensiones concedidas: %u", static_cast<unsigned>(c.concedidas));
  if (!envia(r, kLenRespuestaExtendida)) {
    termina("Error al enviar ok");
    return;
  }
  if (!(c.concedidas & kExtTLS)) return;
  c.concedidas &= ~kExtTLS;   // from now on the grant holds inside TLS
  // The handshake shares the login's deadline (or, without one, takes as long at most).
  std::int64_t restaMs = c.plazoUs ? (c.plazoUs - relojUs()) / 1000 : kPlazoPresentacionMs;
  if (restaMs < 1) restaMs = 1;
  if (!sock->iniciaTls(tls_, nullptr, static_cast<int>(restaMs))) {
    C_log::log(kTag, "Negociacion TLS fallida con %s: %s", sock->direccion(),
               sock->motivoTls().c_str());
    ended = true;
    return;
  }
  C_log::log(kTag, "Conexion cifrada con %s", sock->direccion());
}

int BrondelManager::tomaTerminal(Conversacion& c, int ms) {
  if (!sock->recibePackageMs(ms)) {
    if (sock->conectado()) return 0;
    termina("Conexion perdida esperando confirmacion");
    return -1;
  }
  const char tipo = sock->len() == 1 ? sock->buf()[0] : 0;
  if (c.debidos > 0 && (tipo == flujo::kGuardado || tipo == flujo::kCancela)) {
    --c.debidos;
    if (!c.versiones.empty()) {
      // A refused file may have been refused for a digest that is no longer its own.
      if (tipo == flujo::kCancela) resumenes::olvida(c.versiones.front());
      c.versiones.pop_front();
    }
    C_log::log(kTag, tipo == flujo::kGuardado ? "Descarga archivo Exitosa"
                                              : "Descarga no confirmada por el cliente");
    return 1;
  }
  if (c.debidos == 0 && c.enCurso &&
      tipo == flujo::kCancela) {   // the receiver gives up the current file
    c.enCurso = false;
    c.cortaActual = true;
    C_log::log(kTag, "Descarga no confirmada por el cliente");
    return 1;
  }
  termina("Mensaje inesperado esperando confirmacion");
  return -1;
}

bool BrondelManager::esperaTerminales(Conversacion& c) {
  std::int64_t fin = relojUs() + std::int64_t{kEsperaConfirmacionMs} * 1000;
  while (c.debidos > 0) {
    if (leeFlag(sock->flag())) {
      ended = true;
      return false;
    }
    if (relojUs() >= fin) {
      termina("Sin confirmacion del cliente");
      return false;
    }
    int r = tomaTerminal(c, kRodajaPausaMs);
    if (r < 0) return false;
    if (r > 0) fin = relojUs() + std::int64_t{kEsperaConfirmacionMs} * 1000;
  }
  return true;
}

BrondelManager::Envio BrondelManager::enviaDirecto(Conversacion& c, const unsigned char* anuncio,
                                                   int lenAnuncio, std::int64_t desde,
                                                   std::int64_t tam) {
  c.enCurso = true;
  c.cortaActual = false;
  // A stream of one data package leaves in one write read from the file (one read, one
  // send): the cache would cost more calls than it saves.
  VersionFichero v;
  std::uint64_t resumen = 0;
  const bool version = tam - desde > kTrozo && versionDe(c.file.handle, &v) && v.tamano == tam;
  if (!version) v = VersionFichero();
  const int antes = c.debidos;
  Envio e;
  if (version && resumenes::busca(v, &resumen)) {
    e = enviaConocido(c, anuncio, lenAnuncio, desde, tam, resumen);
  } else {
    e = enviaLeyendo(c, anuncio, lenAnuncio, desde, tam);
    // Read whole and unchanged meanwhile: the next serve of this version reads nothing.
    VersionFichero despues;
    if (e == Envio::kFin && version && versionDe(c.file.handle, &despues) && despues == v &&
        resumenes::asentada(v))
      resumenes::anota(v, XXH3_64bits_digest(c.xx));
  }
  if (c.debidos > antes) c.versiones.push_back(v);   // until its terminal comes
  if (c.cortaActual) resumenes::olvida(v);
  return e;
}

// The data straight from the file, the digest from the cache; the end record leaves with
// whatever is sent or received next.
BrondelManager::Envio BrondelManager::enviaConocido(Conversacion& c, const unsigned char* anuncio,
                                                    int lenAnuncio, std::int64_t desde,
                                                    std::int64_t tam, std::uint64_t resumen) {
  flujo::Emisor e;
  if (!e.empieza(desde, tam - desde, kTrozo, anuncio, lenAnuncio)) return Envio::kRoto;
  flujo::Emisor::Tramo t;
  for (int vuelta = 1; e.siguiente(&t); ++vuelta) {
    if (sock->enviaTramaFichero(t.cabecera, t.nCabecera, c.file.handle, t.pos, t.n) != 1)
      return Envio::kRoto;
    if (e.acabado()) break;
    if (vuelta % kTrozosEntreMiradas != 0) continue;
    int r;
    while ((r = tomaTerminal(c, 0)) > 0) {
    }
    if (r < 0) return Envio::kRoto;
    if (c.cortaActual)
      return sock->enviaCrudo(e.abandona(), flujo::Emisor::kLenAbandona) == 1 ? Envio::kAbandono
                                                                              : Envio::kRoto;
  }
  // The end record leaves with what is sent or received next.
  const char* fin = e.fin(resumen) + flujo::kCabecera;
  if (sock->encolaPackage(fin, flujo::kLargoNumero) != 1 &&
      sock->envia_package(fin, flujo::kLargoNumero, 0) != 1)
    return Envio::kRoto;
  ++c.debidos;
  c.enCurso = false;
  return Envio::kFin;
}

BrondelManager::Envio BrondelManager::enviaLeyendo(Conversacion& c, const unsigned char* anuncio,
                                                   int lenAnuncio, std::int64_t desde,
                                                   std::int64_t tam) {
  const std::int64_t resto = tam - desde;
  const std::int64_t trozo = std::min<std::int64_t>(resto, kTrozo);
  c.salida.resize(
      static_cast<std::size_t>(kCab + lenAnuncio + 2 * (kCab + kLargoNumero) + kCab + 1 + trozo));
  char* const ini = c.salida.data();
  char* p = ini;
  ponLe32(p, static_cast<std::uint32_t>(lenAnuncio));
  std::memcpy(p + kCab, anuncio, static_cast<std::size_t>(lenAnuncio));
  p += kCab + lenAnuncio;
  p = ponTipo(p, flujo::kTamano, kLenLe64);
  ponLe64(p, static_cast<std::uint64_t>(resto));
  p += kLenLe64;
  // A file just opened stands at 0.
  bool fuente = desde == 0 || c.file.setPosition_it(desde);
  std::int64_t enviados = 0;
  for (int vuelta = 1;; ++vuelta) {
    if (fuente && enviados < resto) {
      const std::int64_t n = std::min(trozo, resto - enviados);
      char* d = ponTipo(p, flujo::kDatos, n);
      if (c.file.getNext_it(d, n) == n) {
        XXH3_64bits_update(c.xx, d, static_cast<std::size_t>(n));
        p = d + n;
        enviados += n;
      } else {
        fuente = false;   // fewer bytes than announced, or none: what came is not sent
      }
    }
    const bool ultimo = !fuente || enviados == resto;
    if (!fuente) {
      C_log::log(kTag, "Fallo al leer el archivo");
      p = ponTipo(p, flujo::kAbandona, 0);
    } else if (enviados == resto) {
      p = ponTipo(p, flujo::kFin, kLenLe64);
      ponLe64(p, XXH3_64bits_digest(c.xx));
      p += kLenLe64;
    }
    if (sock->enviaCrudo(ini, static_cast<int>(p - ini)) != 1) return Envio::kRoto;
    p = ini;
    if (ultimo) {
      if (c.enCurso) ++c.debidos;
      c.enCurso = false;
      return fuente ? Envio::kFin : Envio::kAbandono;
    }
    if (vuelta % kTrozosEntreMiradas != 0) continue;
    // The terminals of earlier files, or the receiver's cancel of this one.
    int r;
    while ((r = tomaTerminal(c, 0)) > 0) {
    }
    if (r < 0) return Envio::kRoto;
    if (c.cortaActual) {
      p = ponTipo(p, flujo::kAbandona, 0);
      if (sock->enviaCrudo(ini, static_cast<int>(p - ini)) != 1) return Envio::kRoto;
      return Envio::kAbandono;
    }
  }
}

void BrondelManager::pideLote(Conversacion& c, const char* paquete, int len) {
  const std::int32_t n = len >= kLenCabLote ? leeLeI32(paquete + kLenId) : 0;
  if (n < 1 || n > kMaxLote || len != lenPideLote(n)) {
    termina("Paquete de lote defectuoso");
    return;
  }
  C_log::log(kTag, "Peticion de lote de %d archivos", static_cast<int>(n));
  // The socket's buffer is reused for the terminals read meanwhile.
  c.pedido.assign(paquete, paquete + len);
  DataTransfer::RitmoMinimo ritmo;   // a reader slower than the least rate is cut
  for (std::int32_t i = 0; i < n && !ended; ++i) {
    const char* campo = c.pedido.data() + kLenCabLote + i * kLenPath;
    const char* parte = une(c, campo - kLenId);
    C_log::log(kTag, "Peticion de descarga de archivo %s", c.unida);
    unsigned char anuncio[kLenAnuncioLote];
    ponLeI32(anuncio + kLenRespuesta, i);
    const std::int64_t tam = parte && c.file.abreBajo(rootPath, parte) ? c.file.size() : -1;
    if (tam < 0) {
      c.file.cierra();
      ponLeI32(anuncio, RESP_NO);
      if (!envia(anuncio, kLenAnuncioLote)) termina("Error al enviar no en descarga");
      continue;
    }
    ponLeI32(anuncio, RESP_OK);
    XXH3_64bits_reset(c.xx);
    const Envio e = enviaDirecto(c, anuncio, kLenAnuncioLote, 0, tam);
    c.file.cierra();
    if (e == Envio::kRoto && !ended)
      termina(ritmo.lenta() ? "Transferencia demasiado lenta" : "Error al descargar archivo");
  }
  if (!ended) esperaTerminales(c);
  c.pedido.clear();
}

int BrondelManager::leePrefijo(Conversacion& c, std::int64_t desde) {
  // Each request is let in while the minute's reading is below the cap, so one prefix
  // longer than the cap can still be checked, once a minute.
  const std::int64_t ahora = relojUs();
  if (ahora - c.prefijoDesdeUs >= std::int64_t{60} * 1000 * 1000) {
    c.prefijoDesdeUs = ahora;
    c.prefijoLeido = 0;
  }
  if (prefijoPorMinuto_ > 0 && c.prefijoLeido >= prefijoPorMinuto_) {
    C_log::log(kTag, "Limite de lectura de prefijos por minuto superado");
    return 0;
  }
  XXH3_64bits_reset(c.xx);
  c.salida.resize(kTrozo);
  for (std::int64_t leidos = 0; leidos < desde;) {
    if (leeFlag(sock->flag())) {
      ended = true;
      return -1;
    }
    if (leeFlag(disconnectFlag)) {
      termina("Sale por desconexion del socket");
      return -1;
    }
    const std::int64_t n = std::min<std::int64_t>(kTrozo, desde - leidos);
    if (c.file.getNext_it(c.salida.data(), n) != n) return -2;
    XXH3_64bits_update(c.xx, c.salida.data(), static_cast<std::size_t>(n));
    leidos += n;
    c.prefijoLeido += n;
  }
  return 1;
}

void BrondelManager::pideDesde(Conversacion& c, const char* paquete, int len) {
  const std::int64_t desde =
      len == kLenPideDesde ? static_cast<std::int64_t>(leeLe64(paquete + kLenId + kLenPath)) : -1;
  if (desde < 0) {
    termina("Paquete de reanudacion defectuoso");
    return;
  }
  const std::uint64_t prefijo = leeLe64(paquete + kLenId + kLenPath + kLenLe64);
  const char* parte = une(c, paquete);
  C_log::log(kTag, "Peticion de descarga de archivo %s desde %lld", c.unida,
             static_cast<long long>(desde));
  const std::int64_t tam = parte && c.file.abreBajo(rootPath, parte) ? c.file.size() : -1;
  if (tam < 0) {
    c.file.cierra();
    if (!envia(RESP_NO)) termina("Error al enviar no en descarga");
    return;
  }
  // The same prefix of this file, digested as the stream's end record will be.
  const int leido = desde <= tam ? leePrefijo(c, desde) : -2;
  if (leido == 0 || leido == -1) {
    c.file.cierra();
    if (leido == 0 && !envia(RESP_NO)) termina("Error al enviar no en descarga");
    return;
  }
  if (leido < 0 || XXH3_64bits_digest(c.xx) != prefijo) {
    c.file.cierra();
    C_log::log(kTag, "Prefijo distinto del archivo");
    if (!envia(RESP_DIFIERE)) termina("Error al enviar no en descarga");
    return;
  }
  unsigned char anuncio[kLenRespuestaDesde];
  ponLeI32(anuncio, RESP_OK);
  ponLe64(anuncio + kLenRespuesta, static_cast<std::uint64_t>(desde));
  Envio e;
  bool lenta;
  {
    DataTransfer::RitmoMinimo ritmo;   // from the answer on: the prefix's reading is not counted
    e = enviaDirecto(c, anuncio, kLenRespuestaDesde, desde, tam);
    lenta = ritmo.lenta();
  }
  c.file.cierra();
  if (e == Envio::kRoto) {
    if (!ended) termina(lenta ? "Transferencia demasiado lenta" : "Error al descargar archivo");
    return;
  }
  esperaTerminales(c);
}

// The whole file's XXH3-64, as its stream's end record carries it: the one the process keeps
// for this version of the file, or read now (and kept). A raised stop flag ends the request.
bool BrondelManager::resumen(Conversacion& c, std::uint64_t* digest) {
  return !leeFlag(sock->flag()) && resumenes::deFichero(c.file.handle, digest);
}

void BrondelManager::pideResumenes(Conversacion& c, const char* paquete, int len) {
  const std::int32_t n = len >= kLenCabLote ? leeLeI32(paquete + kLenId) : 0;
  if (n < 1 || n > kMaxLote || len != lenPideLote(n)) {
    termina("Paquete de resumenes defectuoso");
    return;
  }
  C_log::log(kTag, "Peticion de resumenes de %d archivos", static_cast<int>(n));
  c.pedido.assign(paquete, paquete + len);
  for (std::int32_t i = 0; i < n && !ended; ++i) {
    const char* campo = c.pedido.data() + kLenCabLote + i * kLenPath;
    const char* parte = une(c, campo - kLenId);
    const std::int64_t tam = parte && c.file.abreBajo(rootPath, parte) ? c.file.size() : -1;
    std::uint64_t digest = 0;
    const bool ok = tam >= 0 && resumen(c, &digest);
    c.file.cierra();
    if (tam >= 0 && !ok) C_log::log(kTag, "Fallo al leer el archivo");
    unsigned char r[kLenResumen];
    ponLeI32(r, ok ? RESP_OK : RESP_NO);
    ponLe64(r + kLenRespuesta, ok ? digest : 0);
    if (!envia(r, kLenResumen)) termina("Error al enviar resumen");
  }
  c.pedido.clear();
}
