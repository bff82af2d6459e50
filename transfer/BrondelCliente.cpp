#include "BrondelCliente.h"

#include <algorithm>
#include <utility>
#include <cstddef>
#include <string>
#include <vector>

#include <xxhash.h>

#include "BrondelClient.h"
#include "C_error.h"
#include "C_tls.h"
#include "Cb_file.h"
#include "Csock_cl.h"
#include "IdataTransfer.h"
#include "StrArray.h"
#include "protocolo.h"

namespace brondel {

namespace {

// Remote paths: relative to the user's root, whatever separators lead.
std::string relativa(const std::string& ruta) {
  std::size_t i = ruta.find_first_not_of("/\\");
  return i == std::string::npos ? std::string() : ruta.substr(i);
}

bool tieneNul(const std::string& s) { return s.find('\0') != std::string::npos; }

Conexion causa(int falloConexion) {
  switch (falloConexion) {
    case Csock_cl::kConexionRechazada:
      return Conexion::kRechazada;
    case Csock_cl::kConexionTiempo:
      return Conexion::kTiempo;
    case Csock_cl::kConexionNombre:
      return Conexion::kNombre;
    case Csock_cl::kConexionInalcanzable:
      return Conexion::kInalcanzable;
    default:
      return Conexion::kOtra;
  }
}

const char* textoCausa(Conexion c) {
  switch (c) {
    case Conexion::kRechazada:
      return "connection refused";
    case Conexion::kTiempo:
      return "timed out";
    case Conexion::kNombre:
      return "host name not resolved";
    case Conexion::kInalcanzable:
      return "network unreachable";
    default:
      return "connection failed";
  }
}

// Loopback: "localhost", 127.0.0.0/8, ::1.
bool esLocal(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0 ||
         host == "ip6-localhost";
}

Resultado resultado(Fallo f, std::string texto) {
  Resultado r;
  r.fallo = f;
  r.texto = std::move(texto);
  return r;
}

// Tells a download's progress to the caller's callback, and asks it and the cancel
// question whether to go on. The client's counts are this download's once its stream has
// begun: the first setStatus(0) comes before, with the counts of the last one.
class Oyente : public BrondelClientLisener {
public:
  Oyente(BrondelClient* c, const Progreso* p, const Cancela* k) : c_(c), p_(p), k_(k) {}
  void setStatus(double porcentaje) override {
    if (porcentaje > 0) enMarcha_ = true;
    cuenta();
  }
  // Asked on every pass of the download's loop, which runs while the stream does.
  bool cancelTransfer() override {
    enMarcha_ = true;
    cuenta();
    if (!cancelado_ && *k_ && (*k_)()) cancelado_ = true;
    return cancelado_;
  }
  bool cancelado() const { return cancelado_; }

private:
  void cuenta() {
    if (enMarcha_ && !cancelado_ && *p_ && !(*p_)(c_->getBytes(), c_->getTamano()))
      cancelado_ = true;
  }
  BrondelClient* c_;
  const Progreso* p_;
  const Cancela* k_;
  bool enMarcha_ = false;
  bool cancelado_ = false;
};

// A caller's sink as the engine's receiver.
class HaciaSumidero : public IdataTransfer {
public:
  explicit HaciaSumidero(const Sumidero* s) : s_(s) {}
  std::int64_t getNB_it() override { return 0; }
  std::int64_t getNext_it(void*, std::int64_t) override { return -1; }
  bool setPosition_it(std::int64_t) override { return true; }
  bool set_it(void* buffer, std::int64_t n) override {
    if (n < 0 || !(*s_)(static_cast<const char*>(buffer), static_cast<std::size_t>(n))) {
      fallido = true;
      return false;
    }
    return true;
  }
  bool fallido = false;

private:
  const Sumidero* s_;
};

}   // namespace

const char* nombreFallo(Fallo f) {
  switch (f) {
    case Fallo::kNinguno:
      return "done";
    case Fallo::kArgumento:
      return "bad argument";
    case Fallo::kSinConexion:
      return "not connected";
    case Fallo::kConexion:
      return "cannot connect";
    case Fallo::kRechazado:
      return "refused";
    case Fallo::kNoExiste:
      return "no such file or directory";
    case Fallo::kEsDirectorio:
      return "is a directory";
    case Fallo::kTiempoAgotado:
      return "timed out";
    case Fallo::kEscrituraLocal:
      return "cannot write the local file";
    case Fallo::kCortada:
      return "connection lost";
    case Fallo::kTransferencia:
      return "transfer incomplete";
    case Fallo::kCancelada:
      return "cancelled";
    case Fallo::kFueraDePaso:
      return "unexpected answer from the server";
    case Fallo::kEstancada:
      return "transfer stalled";
    case Fallo::kNoDisponible:
      return "login cannot be checked now";
    case Fallo::kLimite:
      return "too many connections";
    case Fallo::kExiste:
      return "the destination exists";
    case Fallo::kTls:
      return "not encrypted";
  }
  return "unknown";
}

Cliente::Cliente(const Opciones& opciones) : c_(new BrondelClient), opciones_(opciones) {
  setOpciones(opciones);
}

Cliente::Cliente(const std::string& host, int puerto, const std::string& usuario,
                 const std::string& clave, const Opciones& opciones)
    : Cliente(opciones) {
  abre(host, puerto, usuario, clave);
}

Cliente::~Cliente() {
  if (abierto_ && c_) c_->desconecta();
}

Cliente::Cliente(Cliente&& otro) noexcept
    : ctxTls_(std::move(otro.ctxTls_)),
      c_(std::move(otro.c_)),
      tls_(std::move(otro.tls_)),
      opciones_(otro.opciones_),
      estado_(std::move(otro.estado_)),
      abierto_(otro.abierto_),
      conectado_(otro.conectado_),
      cancela_(std::move(otro.cancela_)),
      bytes_(otro.bytes_),
      desde_(otro.desde_) {
  otro.abierto_ = false;
  otro.conectado_ = false;
}

Cliente& Cliente::operator=(Cliente&& otro) noexcept {
  if (this != &otro) {
    if (abierto_ && c_) c_->desconecta();
    c_ = std::move(otro.c_);
    ctxTls_ = std::move(otro.ctxTls_);
    tls_ = std::move(otro.tls_);
    opciones_ = otro.opciones_;
    estado_ = std::move(otro.estado_);
    abierto_ = otro.abierto_;
    conectado_ = otro.conectado_;
    cancela_ = std::move(otro.cancela_);
    bytes_ = otro.bytes_;
    desde_ = otro.desde_;
    otro.abierto_ = false;
    otro.conectado_ = false;
  }
  return *this;
}

void Cliente::setOpciones(const Opciones& opciones) {
  opciones_ = opciones;
  if (!c_) return;
  c_->setEsperaConexion(opciones.esperaConexionMs);
  c_->setEsperaRespuesta(opciones.esperaRespuestaMs);
  c_->setExtensiones(opciones.extensiones ? kExtTodas : 0);
}

Extensiones Cliente::extensiones() const {
  Extensiones e;
  const std::uint32_t x = c_ ? c_->extensiones() : 0;
  e.lote = (x & kExtLote) != 0;
  e.reanuda = (x & kExtDesde) != 0;
  e.arbol = (x & kExtArbol) != 0;
  e.reintenta = (x & kExtReintenta) != 0;
  e.atributos = (x & kExtAtributos) != 0;
  return e;
}

Resultado Cliente::termina(Resultado r) {
  estado_ = r;
  return r;
}

// The Resultado of a BrondelClient failure; que names what was being done.
Resultado Cliente::deFallo(int fallo, const std::string& que) {
  switch (fallo) {
    case BrondelClient::kFalloArgumento:
      return resultado(Fallo::kArgumento, que + ": too long for the protocol's field");
    case BrondelClient::kFalloSinConexion:
      abierto_ = false;
      return resultado(Fallo::kSinConexion, que + ": not connected");
    case BrondelClient::kFalloSinRespuesta:
      abierto_ = false;
      return resultado(Fallo::kTiempoAgotado, que + ": the server did not answer in time");
    case BrondelClient::kFalloEstancada:
      abierto_ = false;
      return resultado(Fallo::kEstancada, que + ": the stream stalled; connection closed");
    case BrondelClient::kFalloRechazo:
      return resultado(Fallo::kRechazado, que + ": refused by the server");
    case BrondelClient::kFalloLocal: {
      Resultado r = resultado(Fallo::kEscrituraLocal, que + ": " + c_->getTextoLocal());
      r.sistema = c_->getTextoLocal();
      return r;
    }
    case BrondelClient::kFalloCortada:
      abierto_ = false;
      return resultado(Fallo::kCortada, que + ": the connection dropped");
    case BrondelClient::kFalloTransferencia:
      return resultado(Fallo::kTransferencia, que + ": the transfer ended incomplete");
    case BrondelClient::kFalloFueraDePaso:
      abierto_ = false;
      return resultado(Fallo::kFueraDePaso, que + ": unexpected answer from the server");
    case BrondelClient::kFalloExiste:
      return resultado(Fallo::kExiste, que + ": kept what is at the destination");
    case BrondelClient::kFalloNoDisponible:
      abierto_ = false;
      return resultado(Fallo::kNoDisponible,
                       que + ": the server cannot check it now; try again later");
    default:
      abierto_ = false;
      return resultado(Fallo::kSinConexion, que + ": failed");
  }
}

Resultado Cliente::abre(const std::string& host, int puerto, const std::string& usuario,
                        const std::string& clave) {
  Resultado r = conecta(host, puerto);
  return r ? presenta(usuario, clave) : r;
}

Resultado Cliente::conecta(const std::string& host, int puerto) {
  if (!c_) return termina(resultado(Fallo::kSinConexion, "client moved from"));
  if (abierto_) c_->desconecta();
  abierto_ = false;
  conectado_ = false;
  std::string donde = host + ":" + std::to_string(puerto);
  if (host.find(':') != std::string::npos) donde = "[" + host + "]:" + std::to_string(puerto);
  if (tieneNul(host)) return termina(resultado(Fallo::kArgumento, "a NUL in the host"));
  tls_ = Tls();
  ModoTls modo = opciones_.tls;
  if (modo == ModoTls::kDefecto) modo = esLocal(host) ? ModoTls::kAuto : ModoTls::kExige;
  std::string sinTls;   // why there is no context to speak TLS with
  if (modo != ModoTls::kNo && !ctxTls_) {
    ctxTls_ = opciones_.contextoTls;
    if (!ctxTls_) ctxTls_ = C_tls::cliente(opciones_.caFile, &sinTls);
  }
  // Required without a context: the connection is made (its failure told as such), and
  // closed before anything is sent.
  c_->setTls(modo != ModoTls::kNo ? ctxTls_.get() : nullptr, modo == ModoTls::kExige);
  if (!c_->conecta(host.c_str(), puerto)) {
    if (c_->getFallo() == BrondelClient::kFalloSinTls)
      return termina(resultado(
          Fallo::kTls, donde + " does not offer TLS, which is required here (nothing was sent): "
                               "give the server a certificate (quenrig-admin tls-init), or "
                               "turn TLS off for a network you trust (--tls off)"));
    if (c_->getFallo() == BrondelClient::kFalloTls && !ctxTls_)
      return termina(resultado(Fallo::kTls, donde + ": cannot use TLS: " + sinTls));
    if (c_->getFallo() == BrondelClient::kFalloTls)
      return termina(
          resultado(Fallo::kTls, "TLS handshake with " + donde + " failed: " + c_->getTextoTls()));
    if (c_->getFallo() == BrondelClient::kFalloLimite) {
      Resultado r;
      r.fallo = Fallo::kLimite;
      const bool dir = c_->getLimite() == kLimitePorDireccion;
      r.conexion = dir ? Conexion::kLimiteDireccion : Conexion::kLimiteTotal;
      r.texto = donde + (dir ? ": the server has too many connections from this address"
                             : ": the server has too many connections");
      return termina(r);
    }
    if (c_->getFallo() != BrondelClient::kFalloConexion)
      return termina(deFallo(c_->getFallo(), donde));
    Resultado r;
    r.fallo = Fallo::kConexion;
    r.conexion = causa(c_->getFalloConexion());
    r.texto = "cannot connect to " + donde + ": " + textoCausa(r.conexion);
    return termina(r);
  }
  if (c_->cifrado()) {
    Resultado r = juzgaTls(host, puerto, donde);
    if (!r) return termina(r);
  }
  conectado_ = true;
  return termina(Resultado());
}

Resultado Cliente::juzgaTls(const std::string& host, int puerto, const std::string& donde) {
  C_tlsPar p;
  c_->parTls(&p);
  tls_.cifrada = true;
  tls_.huella = p.huella;
  tls_.confiable = p.confiable;
  tls_.caducado = p.caducado;
  tls_.reanudada = p.reanudada;
  tls_.motivo = p.motivo;
  tls_.version = p.version;
  std::string porque;
  bool bien = false;
  if (tls_.huella.empty())
    porque = "the server showed no certificate";
  else if (tls_.caducado)
    porque = "the server's certificate has expired (or is not valid yet)";
  else if (opciones_.confia)
    bien = opciones_.confia(host, puerto, tls_, &porque);
  else if (!(bien = tls_.confiable))
    porque = "the server's certificate is not trusted: " + tls_.motivo;
  if (bien) return Resultado();
  c_->desconecta();   // inside TLS: nothing of the login has gone out
  return resultado(Fallo::kTls, donde + ": " + (porque.empty() ? "not trusted" : porque));
}

Resultado Cliente::presenta(const std::string& usuario, const std::string& clave) {
  if (!c_ || !conectado_) return termina(resultado(Fallo::kSinConexion, "login: not connected"));
  conectado_ = false;
  if (tieneNul(usuario) || tieneNul(clave))
    return termina(resultado(Fallo::kArgumento, "a NUL in the user or key"));
  abierto_ = true;
  if (!c_->Presenta(usuario.c_str(), clave.c_str())) {
    int f = c_->getFallo();
    Resultado r = f == BrondelClient::kFalloRechazo
                      ? resultado(Fallo::kRechazado, "login refused for user " + usuario)
                      : deFallo(f, "login");
    if (abierto_) c_->desconecta();
    abierto_ = false;
    return termina(r);
  }
  return termina(Resultado());
}

Resultado Cliente::cierra() {
  if (!c_ || !abierto_) return termina(resultado(Fallo::kSinConexion, "not connected"));
  abierto_ = false;
  if (!c_->desconecta())
    return termina(resultado(Fallo::kCortada, "the goodbye could not be sent"));
  return termina(Resultado());
}

Resultado Cliente::sondea() {
  if (!c_ || !abierto_) return termina(resultado(Fallo::kSinConexion, "not connected"));
  if (c_->enviaOk()) return termina(Resultado());
  abierto_ = false;
  return termina(resultado(Fallo::kSinConexion, "the server no longer answers on this connection"));
}

// A refused path: the listing of its directory tells whether it is missing, a directory or
// a file the server will not give.
Resultado Cliente::rechazo(const std::string& ruta, bool pideDirectorio) {
  std::size_t k = ruta.find_last_of('/');
  std::string dir = k == std::string::npos ? std::string() : ruta.substr(0, k);
  std::string nombre = k == std::string::npos ? ruta : ruta.substr(k + 1);
  StrArray ficheros, dirs;
  if (ruta.empty() || nombre.empty())
    return resultado(Fallo::kRechazado, ruta + ": refused by the server");
  if (!c_->listaDir(dir.c_str(), &ficheros, &dirs)) {
    if (c_->getFallo() != BrondelClient::kFalloRechazo) return deFallo(c_->getFallo(), ruta);
    return resultado(Fallo::kNoExiste, ruta + ": no such file or directory");
  }
  bool esFichero = false;
  for (int i = 0; i < ficheros.count(); ++i)
    if (nombre == ficheros.get(i)) esFichero = true;
  bool esDir = false;
  for (int i = 0; i < dirs.count(); ++i)
    if (nombre == dirs.get(i)) esDir = true;
  if (esDir && !pideDirectorio) return resultado(Fallo::kEsDirectorio, ruta + ": is a directory");
  if (!esFichero && !esDir)
    return resultado(Fallo::kNoExiste, ruta + ": no such file or directory");
  if (pideDirectorio && esFichero && !esDir)
    return resultado(Fallo::kRechazado, ruta + ": not a directory");
  return resultado(Fallo::kRechazado, ruta + ": refused by the server");
}

Resultado Cliente::previa(const std::string& ruta, const std::string& local) {
  bytes_ = 0;
  desde_ = 0;
  if (!c_ || !abierto_) return resultado(Fallo::kSinConexion, ruta + ": not connected");
  if (tieneNul(ruta) || tieneNul(local) || local.empty())
    return resultado(Fallo::kArgumento, ruta + ": bad path");
  return Resultado();
}

// A stream cut short (a cancel, a local write or a sink that failed, an incomplete stream)
// may have ended the server's side as well: the connection is kept only when it still
// answers.
Resultado Cliente::falloDescarga(const std::string& ruta, bool cancelado, bool sumidero) {
  const int fallo = c_->getFallo();
  if (cancelado || sumidero || fallo == BrondelClient::kFalloTransferencia ||
      fallo == BrondelClient::kFalloLocal) {
    if (abierto_ && !c_->enviaOk()) abierto_ = false;
  }
  if (cancelado) return resultado(Fallo::kCancelada, ruta + ": cancelled");
  if (sumidero) return resultado(Fallo::kEscrituraLocal, ruta + ": the sink did not take the data");
  if (fallo == BrondelClient::kFalloRechazo) return rechazo(ruta, false);
  return deFallo(fallo, ruta);
}

Resultado Cliente::descarga(const std::string& remoto, const std::string& local,
                            const Progreso& progreso) {
  std::string ruta = relativa(remoto);
  Resultado r = previa(ruta, local);
  if (!r) return termina(r);
  Oyente oyente(c_.get(), &progreso, &cancela_);
  c_->setLisener(&oyente);
  bool ok = c_->DescargaFile(ruta.c_str(), local.c_str());
  c_->setLisener(nullptr);
  bytes_ = ok ? c_->getBytes() : 0;
  if (ok) {
    if (progreso) progreso(bytes_, bytes_);
    return termina(Resultado());
  }
  return termina(falloDescarga(ruta, oyente.cancelado(), false));
}

Resultado Cliente::descargaEn(const std::string& remoto, const Sumidero& sumidero,
                              const Progreso& progreso) {
  std::string ruta = relativa(remoto);
  Resultado r = previa(ruta, "-");
  if (!r) return termina(r);
  if (!sumidero) return termina(resultado(Fallo::kArgumento, ruta + ": no sink"));
  HaciaSumidero destino(&sumidero);
  Oyente oyente(c_.get(), &progreso, &cancela_);
  c_->setLisener(&oyente);
  bool ok = c_->DescargaEn(ruta.c_str(), &destino);
  c_->setLisener(nullptr);
  bytes_ = ok ? c_->getBytes() : 0;
  if (ok) {
    if (progreso) progreso(bytes_, bytes_);
    return termina(Resultado());
  }
  return termina(falloDescarga(ruta, oyente.cancelado(), destino.fallido));
}

Resultado Cliente::reanuda(const std::string& remoto, const std::string& local,
                           const std::string& parcial, const Progreso& progreso) {
  std::string ruta = relativa(remoto);
  Resultado r = previa(ruta, local);
  if (!r) return termina(r);
  if (tieneNul(parcial) || parcial.empty())
    return termina(resultado(Fallo::kArgumento, ruta + ": bad path"));
  Oyente oyente(c_.get(), &progreso, &cancela_);
  c_->setLisener(&oyente);
  bool ok = c_->descargaDesde(ruta.c_str(), local.c_str(), parcial.c_str());
  c_->setLisener(nullptr);
  desde_ = c_->getDesde();
  bytes_ = ok ? c_->getBytes() : 0;
  if (ok) {
    if (progreso) progreso(bytes_, bytes_);
    return termina(Resultado());
  }
  return termina(falloDescarga(ruta, oyente.cancelado(), false));
}

Resultado Cliente::descargaLote(const std::vector<std::pair<std::string, std::string>>& remotoLocal,
                                const FinLote& fin, const ProgresoLote& progreso) {
  return descargaLote(remotoLocal, fin, progreso, std::vector<std::string>());
}

Resultado Cliente::descargaLote(const std::vector<std::pair<std::string, std::string>>& remotoLocal,
                                const FinLote& fin, const ProgresoLote& progreso,
                                const std::vector<std::string>& parciales) {
  bytes_ = 0;
  desde_ = 0;
  std::vector<std::pair<std::string, std::string>> pares;
  pares.reserve(remotoLocal.size());
  for (const auto& p : remotoLocal) pares.emplace_back(relativa(p.first), p.second);
  // Each file's end as a Resultado, while the client still tells its reason.
  class Seguidor : public BrondelLoteLisener {
  public:
    Seguidor(Cliente* c, const std::vector<std::pair<std::string, std::string>>& p,
             const FinLote& f, const ProgresoLote& g)
        : c_(c), pares_(p), fin_(f), progreso_(g) {}
    void finFichero(std::size_t i, bool ok, int fallo) override {
      Resultado r;
      if (!ok) {
        const std::string& ruta = pares_[i].first;
        if (cancelado)
          r = resultado(Fallo::kCancelada, ruta + ": cancelled");
        else if (fallo == BrondelClient::kFalloRechazo)
          r = resultado(Fallo::kRechazado, ruta + ": refused by the server");
        else
          r = c_->deFallo(fallo, ruta);
        ultimo = r;
      } else if (progreso_) {
        progreso_(i, c_->c_->getBytes(), c_->c_->getBytes());   // the whole of it, at its end
      }
      if (fin_) fin_(i, r);
    }
    void progreso(std::size_t i, std::int64_t b, std::int64_t t) override {
      if (progreso_) progreso_(i, b, t);
    }
    bool cancelLote() override {
      if (!cancelado && c_->cancela_ && c_->cancela_()) cancelado = true;
      return cancelado;
    }
    bool cancelado = false;
    Resultado ultimo;

  private:
    Cliente* c_;
    const std::vector<std::pair<std::string, std::string>>& pares_;
    const FinLote& fin_;
    const ProgresoLote& progreso_;
  };
  Seguidor seguidor(this, pares, fin, progreso);
  // A path that cannot be sent as it stands (a NUL would cut it) fails the whole batch,
  // unasked.
  bool malos = false;
  for (const auto& p : pares)
    if (tieneNul(p.first) || tieneNul(p.second) || p.second.empty()) malos = true;
  for (const std::string& q : parciales)
    if (tieneNul(q)) malos = true;
  if (!c_ || !abierto_ || malos) {
    for (std::size_t i = 0; i < pares.size(); ++i) {
      Resultado r = malos ? resultado(Fallo::kArgumento, pares[i].first + ": bad path in the batch")
                          : resultado(Fallo::kSinConexion, pares[i].first + ": not connected");
      if (fin) fin(i, r);
      seguidor.ultimo = r;
    }
    return termina(seguidor.ultimo);
  }
  c_->descargaLote(pares, &seguidor, parciales);
  return termina(seguidor.ultimo);
}

bool resumenLocal(const std::string& path, std::uint64_t* digest) {
  Cb_file f;
  C_error e;
  f.error = &e;
  if (!f.abreLectura(path.c_str())) return false;
  XXH3_state_t* xx = XXH3_createState();
  if (!xx) return false;
  XXH3_64bits_reset(xx);
  std::vector<char> buf(256 * 1024);
  bool ok = true;
  for (;;) {
    if (!f.lee(buf.data(), static_cast<int>(buf.size()))) {
      ok = false;
      break;
    }
    if (f.count == 0) break;
    XXH3_64bits_update(xx, buf.data(), f.count);
  }
  f.cierra();
  if (ok) *digest = XXH3_64bits_digest(xx);
  XXH3_freeState(xx);
  return ok;
}

namespace {

// The names of a listing into entradas, each with its attributes where the server gave them.
void agrega(const StrArray& nombres, const std::vector<AtributosEntrada>& a, bool directorio,
            std::vector<Entrada>* entradas) {
  const bool con = a.size() == static_cast<std::size_t>(nombres.count());
  for (int i = 0; i < nombres.count(); ++i) {
    Entrada e;
    e.nombre = nombres.get(i);
    e.directorio = directorio;
    if (con) {
      const AtributosEntrada& x = a[static_cast<std::size_t>(i)];
      e.conAtributos = true;
      e.tamano = x.tamano;
      e.tiempoNs = x.tiempoNs;
      e.permisos = x.permisos;
    }
    entradas->push_back(std::move(e));
  }
}

}   // namespace

Resultado Cliente::lista(const std::string& remoto, std::vector<Entrada>* entradas, bool explica) {
  std::string ruta = relativa(remoto);
  while (!ruta.empty() && (ruta.back() == '/' || ruta.back() == '\\')) ruta.pop_back();
  if (entradas) entradas->clear();
  if (!entradas) return termina(resultado(Fallo::kArgumento, ruta + ": no list to fill"));
  if (!c_ || !abierto_) return termina(resultado(Fallo::kSinConexion, ruta + ": not connected"));
  if (tieneNul(ruta)) return termina(resultado(Fallo::kArgumento, ruta + ": bad path"));
  StrArray ficheros, dirs;
  std::vector<AtributosEntrada> af, ad;
  if (!c_->listaDir(ruta.c_str(), &ficheros, &dirs, &af, &ad)) {
    if (c_->getFallo() == BrondelClient::kFalloRechazo) {
      if (!explica)
        return termina(
            resultado(Fallo::kRechazado, (ruta.empty() ? "/" : ruta) + ": refused by the server"));
      return termina(rechazo(ruta, true));
    }
    return termina(deFallo(c_->getFallo(), ruta.empty() ? std::string("/") : ruta));
  }
  entradas->reserve(static_cast<std::size_t>(ficheros.count() + dirs.count()));
  agrega(dirs, ad, true, entradas);
  agrega(ficheros, af, false, entradas);
  std::sort(entradas->begin(), entradas->end(), [](const Entrada& a, const Entrada& b) {
    return a.nombre != b.nombre ? a.nombre < b.nombre : a.directorio && !b.directorio;
  });
  return termina(Resultado());
}

Resultado Cliente::pideArbol(const std::string& remoto) {
  std::string ruta = relativa(remoto);
  while (!ruta.empty() && (ruta.back() == '/' || ruta.back() == '\\')) ruta.pop_back();
  const std::string que = ruta.empty() ? std::string("/") : ruta;
  if (!c_ || !abierto_) return termina(resultado(Fallo::kSinConexion, que + ": not connected"));
  if (tieneNul(ruta)) return termina(resultado(Fallo::kArgumento, que + ": bad path"));
  if (!(c_->extensiones() & kExtArbol))
    return termina(
        resultado(Fallo::kArgumento, que + ": the server does not give a tree's listings"));
  if (c_->pideArbol(ruta.c_str())) return termina(Resultado());
  if (c_->getFallo() == BrondelClient::kFalloRechazo)
    return termina(resultado(Fallo::kRechazado, que + ": refused by the server"));
  return termina(deFallo(c_->getFallo(), que));
}

// siguienteArbol passes BrondelClient's result on.
constexpr bool mismoListado(int a, int b) { return a == b; }
static_assert(mismoListado(Cliente::kArbolListado, BrondelClient::kArbolListado) &&
                  mismoListado(Cliente::kArbolSinListar, BrondelClient::kArbolSinListar) &&
                  mismoListado(Cliente::kArbolAcabado, BrondelClient::kArbolAcabado) &&
                  mismoListado(Cliente::kArbolFallido, BrondelClient::kArbolFallido),
              "the same results");

int Cliente::siguienteArbol(std::vector<Entrada>* entradas) {
  if (entradas) entradas->clear();
  if (!c_ || !abierto_ || !entradas) {
    termina(resultado(entradas ? Fallo::kSinConexion : Fallo::kArgumento,
                      "tree listing: not connected, or no list to fill"));
    return kArbolFallido;
  }
  StrArray ficheros, dirs;
  std::vector<AtributosEntrada> af, ad;
  const int r = c_->siguienteArbol(&ficheros, &dirs, &af, &ad);
  if (r == BrondelClient::kArbolFallido) {
    termina(deFallo(c_->getFallo(), "tree listing"));
    abierto_ = false;   // the rest could be taken for later answers: closed
    return kArbolFallido;
  }
  entradas->reserve(static_cast<std::size_t>(ficheros.count() + dirs.count()));
  agrega(ficheros, af, false, entradas);
  agrega(dirs, ad, true, entradas);
  termina(Resultado());
  return r;
}

Resultado Cliente::resumenes(const std::vector<std::string>& remotos, std::vector<Resumen>* r) {
  if (r) r->clear();
  if (!r) return termina(resultado(Fallo::kArgumento, "digests: no list to fill"));
  if (!c_ || !abierto_) return termina(resultado(Fallo::kSinConexion, "digests: not connected"));
  if (!(c_->extensiones() & kExtAtributos))
    return termina(resultado(Fallo::kArgumento, "digests: the server does not give them"));
  std::vector<std::string> rutas;
  for (const std::string& x : remotos) {
    if (tieneNul(x)) return termina(resultado(Fallo::kArgumento, x + ": bad path"));
    rutas.push_back(relativa(x));
  }
  std::vector<BrondelClient::Resumen> rs;
  if (!rutas.empty() && !c_->pideResumenes(rutas, &rs))
    return termina(deFallo(c_->getFallo(), "digests"));
  for (const BrondelClient::Resumen& x : rs) r->push_back(Resumen{x.ok, x.digest});
  return termina(Resultado());
}

}   // namespace brondel
