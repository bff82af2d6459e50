#include "BrondelCliente.h"

#include <algorithm>
#include <utility>

#include "BrondelClient.h"
#include "Csock_cl.h"
#include "StrArray.h"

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

Resultado resultado(Fallo f, std::string texto) {
  Resultado r;
  r.fallo = f;
  r.texto = std::move(texto);
  return r;
}

// Tells a download's progress to the caller's callback, and asks it whether to go on.
class Oyente : public BrondelClientLisener {
public:
  Oyente(BrondelClient* c, const Progreso* p) : c_(c), p_(p) {}
  void setStatus(double porcentaje) override {
    (void)porcentaje;
    if (!cancelado_ && *p_ && !(*p_)(c_->getBytes(), c_->getTamano())) cancelado_ = true;
  }
  bool cancelTransfer() override { return cancelado_; }
  bool cancelado() const { return cancelado_; }

private:
  BrondelClient* c_;
  const Progreso* p_;
  bool cancelado_ = false;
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
    : c_(std::move(otro.c_)),
      opciones_(otro.opciones_),
      estado_(std::move(otro.estado_)),
      abierto_(otro.abierto_) {
  otro.abierto_ = false;
}

Cliente& Cliente::operator=(Cliente&& otro) noexcept {
  if (this != &otro) {
    if (abierto_ && c_) c_->desconecta();
    c_ = std::move(otro.c_);
    opciones_ = otro.opciones_;
    estado_ = std::move(otro.estado_);
    abierto_ = otro.abierto_;
    otro.abierto_ = false;
  }
  return *this;
}

void Cliente::setOpciones(const Opciones& opciones) {
  opciones_ = opciones;
  if (!c_) return;
  c_->setEsperaConexion(opciones.esperaConexionMs);
  c_->setEsperaRespuesta(opciones.esperaRespuestaMs);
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
    case BrondelClient::kFalloEstancada:
      abierto_ = false;
      return resultado(Fallo::kTiempoAgotado, que + ": the server did not answer in time");
    case BrondelClient::kFalloRechazo:
      return resultado(Fallo::kRechazado, que + ": refused by the server");
    case BrondelClient::kFalloLocal:
      return resultado(Fallo::kEscrituraLocal, que + ": " + c_->getTextoLocal());
    case BrondelClient::kFalloCortada:
      abierto_ = false;
      return resultado(Fallo::kCortada, que + ": the connection dropped");
    case BrondelClient::kFalloTransferencia:
      return resultado(Fallo::kTransferencia, que + ": the transfer ended incomplete");
    case BrondelClient::kFalloFueraDePaso:
      abierto_ = false;
      return resultado(Fallo::kFueraDePaso, que + ": unexpected answer from the server");
    default:
      abierto_ = false;
      return resultado(Fallo::kSinConexion, que + ": failed");
  }
}

Resultado Cliente::abre(const std::string& host, int puerto, const std::string& usuario,
                        const std::string& clave) {
  if (!c_) return termina(resultado(Fallo::kSinConexion, "client moved from"));
  if (abierto_) c_->desconecta();
  abierto_ = false;
  std::string donde = host + ":" + std::to_string(puerto);
  if (host.find(':') != std::string::npos) donde = "[" + host + "]:" + std::to_string(puerto);
  if (tieneNul(host) || tieneNul(usuario) || tieneNul(clave))
    return termina(resultado(Fallo::kArgumento, "a NUL in the host, user or key"));
  if (!c_->conecta(host.c_str(), puerto)) {
    if (c_->getFallo() != BrondelClient::kFalloConexion)
      return termina(deFallo(c_->getFallo(), donde));
    Resultado r;
    r.fallo = Fallo::kConexion;
    r.conexion = causa(c_->getFalloConexion());
    r.texto = "cannot connect to " + donde + ": " + textoCausa(r.conexion);
    return termina(r);
  }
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

Resultado Cliente::descarga(const std::string& remoto, const std::string& local,
                            const Progreso& progreso) {
  std::string ruta = relativa(remoto);
  if (!c_ || !abierto_) return termina(resultado(Fallo::kSinConexion, ruta + ": not connected"));
  if (tieneNul(ruta) || tieneNul(local) || local.empty())
    return termina(resultado(Fallo::kArgumento, ruta + ": bad path"));
  Oyente oyente(c_.get(), &progreso);
  c_->setLisener(&oyente);
  bool ok = c_->DescargaFile(ruta.c_str(), local.c_str());
  c_->setLisener(nullptr);
  if (ok) {
    if (progreso) progreso(c_->getBytes(), c_->getBytes());
    return termina(Resultado());
  }
  int fallo = c_->getFallo();
  if (oyente.cancelado() || fallo == BrondelClient::kFalloTransferencia) {
    // A stream cut short may have ended the server's side as well: keep the connection
    // only when it still answers.
    if (!c_->enviaOk()) abierto_ = false;
    if (oyente.cancelado()) return termina(resultado(Fallo::kCancelada, ruta + ": cancelled"));
  }
  if (fallo == BrondelClient::kFalloRechazo) return termina(rechazo(ruta, false));
  return termina(deFallo(fallo, ruta));
}

Resultado Cliente::lista(const std::string& remoto, std::vector<Entrada>* entradas) {
  std::string ruta = relativa(remoto);
  while (!ruta.empty() && (ruta.back() == '/' || ruta.back() == '\\')) ruta.pop_back();
  if (entradas) entradas->clear();
  if (!entradas) return termina(resultado(Fallo::kArgumento, ruta + ": no list to fill"));
  if (!c_ || !abierto_) return termina(resultado(Fallo::kSinConexion, ruta + ": not connected"));
  if (tieneNul(ruta)) return termina(resultado(Fallo::kArgumento, ruta + ": bad path"));
  StrArray ficheros, dirs;
  if (!c_->listaDir(ruta.c_str(), &ficheros, &dirs)) {
    if (c_->getFallo() == BrondelClient::kFalloRechazo) return termina(rechazo(ruta, true));
    return termina(deFallo(c_->getFallo(), ruta.empty() ? std::string("/") : ruta));
  }
  entradas->reserve(static_cast<std::size_t>(ficheros.count() + dirs.count()));
  for (int i = 0; i < dirs.count(); ++i) entradas->push_back(Entrada{dirs.get(i), true});
  for (int i = 0; i < ficheros.count(); ++i) entradas->push_back(Entrada{ficheros.get(i), false});
  std::sort(entradas->begin(), entradas->end(), [](const Entrada& a, const Entrada& b) {
    return a.nombre != b.nombre ? a.nombre < b.nombre : a.directorio && !b.directorio;
  });
  return termina(Resultado());
}

}   // namespace brondel
