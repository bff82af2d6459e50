#include "Conexion.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "BrondelClient.h"
#include "C_consola.h"
#include "C_error.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "Parciales.h"
#include "Sesion.h"
#include "Traza.h"
#include "textos.h"

namespace {

// A name or path between quotes, as a terminal can show it whatever a server put in it.
std::string comillas(const std::string& s) { return "'" + visible(s) + "'"; }

// Milliseconds from t to now.
long long msDesde(std::chrono::steady_clock::time_point t) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

// Failures that a new connection may cure: the connection dropped or was closed, the server
// stopped answering or abandoned the stream. A refusal, a local write, a path too long or a
// server out of step in the conversation are not tried again.
bool reintentable(brondel::Fallo fallo) {
  using brondel::Fallo;
  switch (fallo) {
    case Fallo::kSinConexion:
    case Fallo::kConexion:
    case Fallo::kTiempoAgotado:
    case Fallo::kCortada:
    case Fallo::kEstancada:
    case Fallo::kTransferencia:
      return true;
    default:
      return false;
  }
}

// A refusal of the server's, whatever its listing then told of the path.
bool esRechazo(brondel::Fallo f) {
  return f == brondel::Fallo::kRechazado || f == brondel::Fallo::kNoExiste ||
         f == brondel::Fallo::kEsDirectorio;
}

brondel::Opciones opciones(const Pedido& p) {
  brondel::Opciones o;
  if (p.esperaConexionMs > 0) o.esperaConexionMs = p.esperaConexionMs;
  if (p.esperaMs > 0) o.esperaRespuestaMs = p.esperaMs;
  o.extensiones = !p.sinExtensiones;
  if (p.tls == "require") o.tls = brondel::ModoTls::kExige;
  if (p.tls == "auto") o.tls = brondel::ModoTls::kAuto;
  if (p.tls == "off") o.tls = brondel::ModoTls::kNo;
  o.contextoTls = p.contextoTls;
  if (Confianza* c = p.confianza)
    o.confia = [c](const std::string& h, int puerto, const brondel::Tls& t, std::string* porque) {
      return c->juzga(h, puerto, t, porque);
    };
  return o;
}

std::string deTantos(int intento, int de) {
  return " (try " + std::to_string(intento + 1) + " of " + std::to_string(de + 1) + ")";
}

bool conBytes(const std::string& path) {
  Cb_file f;
  C_error e;
  f.error = &e;
  bool r = f.abreLectura(path.c_str()) && f.size() > 0;
  f.cierra();
  return r;
}

const int kPausaMs = 250;   // before the first try again; doubled at each one after
const int kPausaMaxMs = 4000;

}   // namespace

bool interrumpido() { return C_consola::esperaParada(0); }

const char* tipoFallo(brondel::Fallo f) {
  using brondel::Fallo;
  switch (f) {
    case Fallo::kNinguno:
      return "";
    case Fallo::kRechazado:
      return "refused";
    case Fallo::kNoExiste:
      return "not_found";
    case Fallo::kEsDirectorio:
      return "directory";
    case Fallo::kSinConexion:
    case Fallo::kConexion:
      return "connect";
    case Fallo::kTiempoAgotado:
      return "timeout";
    case Fallo::kCortada:
      return "dropped";
    case Fallo::kEstancada:
      return "stalled";
    case Fallo::kTransferencia:
      return "incomplete";
    case Fallo::kFueraDePaso:
      return "protocol";
    case Fallo::kEscrituraLocal:
      return "local";
    case Fallo::kCancelada:
      return "interrupted";
    case Fallo::kNoDisponible:
      return "unavailable";
    case Fallo::kArgumento:
      return "argument";
    case Fallo::kLimite:
      return "busy";
    case Fallo::kExiste:
      return "exists";
    case Fallo::kTls:
      return "tls";
  }
  return "incomplete";
}

Conexion::Conexion(const Pedido& pedido, const char* clave, Avisa avisa, int numero)
    : pedido_(pedido),
      clave_(clave),
      avisa_(std::move(avisa)),
      cliente_(opciones(pedido)),
      fallo_(brondel::Fallo::kNinguno),
      conectado_(false),
      sinServidor_(false),
      reintentos_(0),
      etiqueta_(numero > 0 ? "[" + std::to_string(numero) + "] " : ""),
      enSalida_(0),
      parciales_(nullptr) {
  cliente_.setCancela(interrumpido);
  // --no-clobber holds where the file is put in place, whatever came there meanwhile.
  cliente_.base().setConserva(pedido.noClobber);
}

Conexion::~Conexion() = default;   // the client says goodbye on a live connection

void Conexion::paso(const std::string& texto) const {
  if (traza::nivel() >= 1) traza::paso(etiqueta_ + texto);
}

std::string Conexion::servidor() const {
  std::string h =
      pedido_.host.find(':') != std::string::npos ? "[" + pedido_.host + "]" : pedido_.host;
  return h + ":" + std::to_string(pedido_.puerto);
}

int Conexion::abre(bool callado, bool reintenta) {
  for (int intento = 0;; ++intento) {
    if (intento > 0) {
      pausa(intento);
      ++reintentos_;
      if (interrumpido()) {
        avisa_("interrupted");
        return kSalidaInterrumpido;
      }
    }
    const int r = abreUna(callado);
    // Refused for now, not for good: a later try may be let in.
    const bool limite = fallo_ == brondel::Fallo::kLimite;
    if ((fallo_ != brondel::Fallo::kNoDisponible && !limite) || callado) return r;
    const std::string que =
        limite ? motivoLimite_
               : "the server could not check the login of " + comillas(pedido_.usuario) + " now";
    if (!reintenta) {
      avisa_(que);
      return r;
    }
    if (intento >= pedido_.reintentos) {
      avisa_(que + "; try again later");
      return r;
    }
    avisa_(que + "; trying again" + deTantos(intento + 1, pedido_.reintentos));
    paso("retry " + std::to_string(intento + 1) + " of the login");
  }
}

int Conexion::abreUna(bool callado) {
  conectado_ = false;
  paso("connecting to " + servidor() + " (name resolution, connect, probe)");
  brondel::Resultado r = cliente_.conecta(pedido_.host, pedido_.puerto);
  fallo_ = r.fallo;
  if (!r) {
    if (callado) {
      paso("cannot connect to " + servidor());
      return kSalidaConexion;
    }
    if (r.fallo == brondel::Fallo::kLimite)
      motivoLimite_ = r.texto;   // the caller tells it
    else if (r.fallo == brondel::Fallo::kConexion)
      avisa_(
          "cannot connect to " + servidor() + ": " + motivoConexion(r.conexion) +
          (r.conexion == brondel::Conexion::kNombre && !pedido_.aliasCercano.empty()
               ? "; did you mean '" + pedido_.aliasCercano + "', a Host of the configuration file?"
               : ""));
    else if (r.fallo == brondel::Fallo::kTls)
      avisa_(r.texto);
    else if (r.fallo == brondel::Fallo::kTiempoAgotado)
      avisa_(servidor() + " gave no answer" + enPlazo(pedido_.esperaMs) +
             "; is it a Brondel server?");
    else
      avisa_(servidor() + " does not answer as a Brondel server");
    return kSalidaConexion;
  }
  paso("connected to " + servidor() + "; the server answered the probe");
  if (cliente_.tls().cifrada)
    paso(std::string("encrypted (") + cliente_.tls().version +
         (cliente_.tls().reanudada ? ", session resumed" : "") + "); certificate SHA-256 " +
         cliente_.tls().huella);
  else
    paso("not encrypted");
  paso("login as " + comillas(pedido_.usuario));
  r = cliente_.presenta(pedido_.usuario, clave_);
  fallo_ = r.fallo;
  if (!r) {
    // Not the key's fault: the server could not check it now (the caller tells it).
    if (r.fallo == brondel::Fallo::kNoDisponible) return kSalidaConexion;
    if (callado) return kSalidaPresentacion;
    if (r.fallo == brondel::Fallo::kRechazado)
      avisa_("login refused for user " + comillas(pedido_.usuario) + " (wrong user or key)");
    else if (r.fallo == brondel::Fallo::kFueraDePaso)
      avisa_("the server's answer to the login of " + comillas(pedido_.usuario) +
             " was not an answer; connection closed");
    else
      avisa_("the server did not answer the login of " + comillas(pedido_.usuario) +
             (r.fallo == brondel::Fallo::kTiempoAgotado ? enPlazo(pedido_.esperaMs) : ""));
    return kSalidaPresentacion;
  }
  paso("login accepted");
  conectado_ = true;
  return kSalidaBien;
}

bool Conexion::conecta() {
  sinServidor_ = !conectado() && abre() != kSalidaBien;
  return !sinServidor_;
}

void Conexion::pausa(int intento) {
  int ms = kPausaMs;
  for (int i = 1; i < intento && ms < kPausaMaxMs; ++i) ms *= 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kPausaMaxMs)));
}

std::string Conexion::porQue(const Trabajo& t, const brondel::Resultado& f) const {
  using brondel::Fallo;
  const std::string r = comillas(t.remoto);
  switch (f.fallo) {
    case Fallo::kNoExiste:
      return "the server refused " + r + ": no such file";
    case Fallo::kRechazado:
    case Fallo::kEsDirectorio:
      return "the server refused " + r + " (no such file, not a regular file, or outside the root)";
    case Fallo::kEscrituraLocal:
      return "cannot write " + comillas(t.local) + ": " + f.sistema;
    case Fallo::kCortada:
      return "the connection dropped while downloading " + r;
    case Fallo::kEstancada:
      return "the download of " + r + " stalled; connection closed";
    case Fallo::kTiempoAgotado:
      return "no answer from the server to the request for " + r + enPlazo(pedido_.esperaMs);
    case Fallo::kArgumento:
      return "remote path " + r + " is longer than 255 characters";
    case Fallo::kSinConexion:
      return "no connection to the server for " + r;
    case Fallo::kFueraDePaso:
      return "the server got out of step at the request for " + r +
             " (an answer that is none, or a package where none was due); connection closed";
    default:
      return "the download of " + r +
             " did not complete (abandoned by the server, or the data did not match)";
  }
}

namespace {

// The order of a depth-first walk by byte value: paths compared component by component, as
// strings in which the separator comes before any other byte.
int comparaRutas(const std::string& a, const std::string& b) {
  auto valor = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return valor(a[i]) < valor(b[i]) ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}   // namespace

void Conexion::empiezaArbol(const std::string& cima) {
  arbol_ = Arbol();
  arbol_.pedido =
      cliente_.extensiones().arbol && pedido_.limites.profundidad <= kMaxProfundidadArbol;
  arbol_.cima = cima;
}

void Conexion::dejaArbol() {
  if (arbol_.activo) {
    cliente_.cierra();   // the rest of the answer is never read
    conectado_ = false;
  }
  arbol_.activo = false;
  arbol_.retenido = false;
  arbol_.pila.clear();
}

void Conexion::finArbol() {
  arbol_.pedido = false;
  // What is left, read to its end within the walk's bound on entries; a server that sends
  // more loses the connection instead.
  while (arbol_.activo && arbol_.entradas <= pedido_.limites.total) {
    arbol_.retenido = false;
    if (!siguienteDelArbol()) break;
  }
  dejaArbol();
}

// The next listing of the tree into arbol_ (retenido). false when there is none: the end
// (the connection goes on), or a failure (closed).
bool Conexion::siguienteDelArbol() {
  Arbol& a = arbol_;
  const int r = cliente_.siguienteArbol(&a.e);
  if (r < 0) {
    if (r == brondel::Cliente::kArbolFallido) conectado_ = false;   // the library closed it
    a.activo = false;
    a.pila.clear();
    return false;
  }
  if (a.primero) {
    a.ruta = a.cima;
    a.primero = false;
  } else {
    while (!a.pila.empty() && a.pila.back().siguiente == a.pila.back().subdirs.size())
      a.pila.pop_back();
    if (a.pila.empty()) {   // a listing beyond the tree: out of step
      dejaArbol();
      return false;
    }
    Arbol::Marco& m = a.pila.back();
    a.ruta = une(m.ruta, m.subdirs[m.siguiente++]);
  }
  a.listado = r == brondel::Cliente::kArbolListado;
  a.entradas += static_cast<long>(a.e.size());
  if (a.entradas > pedido_.limites.total) {   // the walk stops there anyway
    dejaArbol();
    return false;
  }
  if (a.listado && a.pila.size() < static_cast<std::size_t>(kMaxProfundidadArbol) + 1) {
    Arbol::Marco m;
    m.ruta = a.ruta;
    for (const brondel::Entrada& x : a.e)
      if (x.directorio) m.subdirs.push_back(x.nombre);
    a.pila.push_back(std::move(m));
  }
  a.retenido = true;
  return true;
}

// remoto's listing out of the tree's: 1 listed, 0 the server did not list it (a refusal),
// -1 not among them (the rest of them given up: remoto is asked for on its own). The
// listings of directories the walk does not take are passed over.
int Conexion::deArbol(const std::string& remoto, std::vector<brondel::Entrada>* entradas) {
  Arbol& a = arbol_;
  for (;;) {
    if (!a.retenido && !siguienteDelArbol()) return -1;
    const int c = comparaRutas(a.ruta, remoto);
    if (c > 0) {   // remoto was not among them where it belonged
      dejaArbol();
      return -1;
    }
    a.retenido = false;
    if (c < 0) continue;
    if (!a.listado) return 0;
    *entradas = std::move(a.e);
    a.e.clear();
    return 1;
  }
}

bool Conexion::lista(const std::string& remoto, std::vector<brondel::Entrada>* entradas) {
  const std::string nombre = comillas(remoto.empty() ? "/" : remoto);
  if (arbol_.activo) {
    const int r = deArbol(remoto, entradas);
    if (r >= 0) {
      fallo_ = r == 1 ? brondel::Fallo::kNinguno : brondel::Fallo::kRechazado;
      if (r == 1) paso("listed " + nombre + " (from the tree's listings)");
      return r == 1;
    }
  } else if (arbol_.pedido && remoto == arbol_.cima && conecta()) {
    arbol_.pedido = false;
    paso("listing the tree below " + nombre + " in one request");
    brondel::Resultado r = cliente_.pideArbol(remoto);
    if (r) {
      arbol_.activo = true;
      arbol_.primero = true;
      return lista(remoto, entradas);
    }
    fallo_ = r.fallo;
    if (fallo_ == brondel::Fallo::kRechazado) return false;
    if (!cliente_.sondea()) conectado_ = false;   // then asked for on its own, tried again
  }
  for (int intento = 0;; ++intento) {
    if (intento > 0) {
      pausa(intento);
      ++reintentos_;
    }
    if (!conecta()) {
      if (fallo_ != brondel::Fallo::kRechazado && intento < pedido_.reintentos) continue;
      return false;
    }
    // A refusal is told as such: nothing more is asked of a server that refused.
    brondel::Resultado r = cliente_.lista(remoto, entradas, false);
    fallo_ = r.fallo;
    if (r) return true;
    if (r.fallo == brondel::Fallo::kRechazado || r.fallo == brondel::Fallo::kArgumento)
      return false;
    conectado_ = false;   // the library closed it
    if (!reintentable(r.fallo) || intento >= pedido_.reintentos) return false;
    avisa_("no answer from the server to the listing of " + nombre +
           (r.fallo == brondel::Fallo::kTiempoAgotado ? enPlazo(pedido_.esperaMs) : "") +
           "; trying again" + deTantos(intento + 1, pedido_.reintentos));
  }
}

// One file: fetched into its destination or standard output, or failed without being
// fetched when planning already gave it its reason.
Hecho Conexion::descarga(const Trabajo& t, const std::string& parcial) {
  Hecho h;
  h.motivo = t.error;
  h.local = t.errorLocal;
  if (!t.error.empty()) h.tipo = t.errorLocal ? "local" : "usage";
  auto t0 = std::chrono::steady_clock::now();
  if (h.motivo.empty()) paso("request " + comillas(t.remoto) + " into " + comillas(t.local));
  brondel::Resultado r;
  if (h.motivo.empty() && t.local == "-") {
    // Standard output as the sink: the bytes as they come, untranslated.
    C_error error;
    std::atomic<std::int64_t> escritos{0};
    r = cliente_.descargaEn(
        t.remoto,
        [&error, &escritos](const char* datos, std::size_t n) {
          if (C_consola::escribe(datos, n)) {
            escritos += static_cast<std::int64_t>(n);
            return true;
          }
          error.pon_win("stdout");
          return false;
        },
        progreso_);
    enSalida_ += escritos.load();
    if (!r && error.veces() > 0) {
      h.motivo = std::string("cannot write to standard output: ") + error.texto();
      h.local = true;
      h.tipo = "local";
    }
  } else if (h.motivo.empty()) {
    r = cliente_.reanuda(t.remoto, t.local, parcial, progreso_);
    h.desde = cliente_.desde();
  }
  const bool intentado = t.error.empty();   // a request went out
  if (intentado && r.fallo == brondel::Fallo::kExiste) {
    paso(comillas(t.local) + " appeared meanwhile: kept, the file dropped (--no-clobber)");
    fallo_ = r.fallo;
    h.ok = true;
    h.saltado = true;
    h.ms = msDesde(t0);
    return h;
  }
  h.ok = intentado && r.ok();
  if (intentado) fallo_ = r.fallo;
  if (!h.ok && h.motivo.empty()) {
    h.motivo = porQue(t, r);
    h.tipo = tipoFallo(r.fallo);
    h.local = r.fallo == brondel::Fallo::kEscrituraLocal;
    if (r.fallo == brondel::Fallo::kEsDirectorio)
      h.motivo = "the server refused " + comillas(t.remoto) +
                 ": it is a directory; use -r to download it (brondel get -r " + pedido_.repite +
                 " " + t.remoto + ")";
  }
  h.bytes = h.ok ? cliente_.bytes() : 0;
  if (h.ok)
    paso(comillas(t.remoto) + ": accepted; " + std::to_string(h.bytes) + " bytes, digest verified");
  else if (intentado && esRechazo(r.fallo))
    paso(comillas(t.remoto) + ": refused");
  h.ms = msDesde(t0);
  // A failure that may have ended the conversation was probed by the client.
  if (intentado && !cliente_.abierto()) conectado_ = false;
  return h;
}

std::string Conexion::origen(const Trabajo& t) const {
  return "brondel\n" + pedido_.usuario + "@" + servidor() + "\n" + t.remoto + "\n";
}

bool Conexion::preparaParcial(const Trabajo& t, std::string* parcial, std::string* motivo) {
  const std::string o = origen(t);
  if (t.sigue && !t.parcial.empty() && Parciales::leeNota(Parciales::nota(t.parcial)) == o) {
    *parcial = t.parcial;   // kept by an earlier try of this run
    return true;
  }
  Parciales propios;
  Parciales& p = parciales_ ? *parciales_ : propios;
  *parcial = p.toma(t.local, o);
  if (!parcial->empty()) {
    if (pedido_.continua) return true;
    // Without -c a partial file of the same source is not continued: said, as it goes.
    Cb_file::borra(Parciales::nota(*parcial).c_str());
    Cb_file::borra(parcial->c_str());
    avisa_(comillas(t.local) + ": an earlier get of it left a partial file; starting over (with " +
           "-c it is continued)");
  }
  return Parciales::crea(t.local, o, parcial, motivo);
}

bool Conexion::porLotes() const { return conectado() && cliente_.extensiones().lote; }

// What a batch tells of each of its files, kept for after it: its end (with the reason of a
// failure), its bytes, its partial file; each file's start told once its stream, or a later
// one's, begins.
struct Conexion::Lote {
  explicit Lote(const std::vector<const Trabajo*>& t)
      : ts(t),
        fallos(t.size(), brondel::Fallo::kNinguno),
        bytes(t.size(), 0),
        hecho(t.size(), false),
        motivos(t.size()),
        contado(t.size(), false),
        guardado(t.size(), false) {}
  const std::vector<const Trabajo*>& ts;
  std::vector<std::string> parciales;   // "" = the library's temporary file
  std::vector<brondel::Fallo> fallos;
  std::vector<std::int64_t> bytes;
  std::vector<bool> hecho;
  std::vector<std::string> motivos;
  std::vector<bool> contado;    // its end already told through fin
  std::vector<bool> guardado;   // its partial kept, with its note, for its try again
  std::size_t siguiente = 0;
};

// What file i's try in the batch came to, when it is not tried again.
Hecho Conexion::cuentaDelLote(const Lote& l, std::size_t i, brondel::Fallo f, long long ms) const {
  using brondel::Fallo;
  Hecho h;
  h.ok = f == Fallo::kNinguno || f == Fallo::kExiste;   // --no-clobber kept what came
  h.saltado = f == Fallo::kExiste;
  h.bytes = f == Fallo::kNinguno ? l.bytes[i] : 0;
  h.ms = ms;
  if (!h.ok) {
    h.motivo = interrumpido() ? "interrupted" : l.motivos[i];
    h.tipo = interrumpido() ? "interrupted" : tipoFallo(f);
    h.interrumpido = interrumpido();
    h.local = f == Fallo::kEscrituraLocal;
  }
  return h;
}

// The file the connection broke in keeps what arrived where the server resumes: its try
// again continues it, as -c does later; its note is written now.
void Conexion::guardaDelLote(Lote& l) {
  const bool reanudable = cliente_.extensiones().reanuda;
  for (std::size_t i = 0; i < l.ts.size(); ++i) {
    if (l.parciales[i].empty() || (l.contado[i] && l.fallos[i] == brondel::Fallo::kNinguno))
      continue;
    l.guardado[i] = !l.contado[i] && reanudable && conBytes(l.parciales[i]) &&
                    Parciales::anota(l.parciales[i], origen(*l.ts[i]));
    if (!l.guardado[i]) Cb_file::borra(l.parciales[i].c_str());   // also one never reached
  }
}

// The first file that a lost connection cost was in flight: it had its try. Those after it
// were never streamed, and get a first try of their own. Tells the end of the files not
// tried again; returns those that are, and the one in flight in *enVuelo (ts.size() if none).
std::vector<std::size_t> Conexion::cierraDelLote(
    const Lote& l, long long ms, const std::function<void(std::size_t, const Hecho&)>& fin,
    std::size_t* enVuelo) {
  using brondel::Fallo;
  std::vector<std::size_t> otraVez;
  *enVuelo = l.ts.size();
  for (std::size_t i = 0; i < l.ts.size(); ++i) {
    if (l.contado[i]) continue;
    Fallo f = l.hecho[i] ? l.fallos[i] : Fallo::kSinConexion;
    bool otra = f != Fallo::kNinguno && reintentable(f) && !interrumpido();
    if (otra && *enVuelo == l.ts.size()) {
      *enVuelo = i;
      if (pedido_.reintentos == 0) otra = false;   // its one try was that
    }
    if (otra) {
      otraVez.push_back(i);
      continue;
    }
    Hecho h = cuentaDelLote(l, i, f, ms);
    h.parcialGuardado = l.guardado[i];
    if (l.guardado[i]) h.parcial = l.parciales[i];
    fin(i, h);
  }
  return otraVez;
}

// The batch's files that a lost connection cost, each fetched on its own with trae.
void Conexion::repiteDelLote(const Lote& l, const std::vector<std::size_t>& otraVez,
                             std::size_t enVuelo, const std::function<void(std::size_t)>& empieza,
                             const std::function<void(std::size_t, const Hecho&)>& fin) {
  bool sinConexion = false;   // once no connection can be made, not for the rest either
  for (std::size_t i : otraVez) {
    Hecho h;
    if (sinConexion) {
      h.sinConexion = true;
    } else {
      if (i == enVuelo) {
        const std::string& m = l.motivos[i];
        avisa_((m.empty() ? "the connection dropped while downloading " + comillas(l.ts[i]->remoto)
                          : m) +
               "; trying again" + deTantos(1, pedido_.reintentos));
        paso("retry 1 of " + comillas(l.ts[i]->remoto));
      }
      empieza(i);
      Trabajo t = *l.ts[i];
      t.sigue = l.guardado[i];
      t.parcial = l.guardado[i] ? l.parciales[i] : "";
      h = trae(t, i == enVuelo ? 1 : 0);
      sinConexion = h.sinConexion;
    }
    fin(i, h);
  }
}

void Conexion::lote(const std::vector<const Trabajo*>& ts,
                    const std::function<void(std::size_t)>& empieza,
                    const std::function<void(std::size_t, const Hecho&)>& fin) {
  const std::size_t n = ts.size();
  Lote l(ts);
  std::vector<std::pair<std::string, std::string>> pares;
  // Each file goes through a partial file of its own, as in trae (its note is written only
  // if it is kept); one that cannot be made leaves the file to the library's temporary file.
  for (const Trabajo* t : ts) {
    pares.emplace_back(t->remoto, t->local);
    std::string p, motivo;
    l.parciales.push_back(Parciales::reserva(t->local, &p, &motivo) ? p : "");
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto finAnterior = t0;   // when the file before ended: the streams come back to back
  // A file that arrived whole, or failed in a way no new try can cure, is told at once, so
  // that the counts and the progress line move with the batch; the others after it.
  auto alFin = [&](std::size_t i, const brondel::Resultado& r) {
    if (i >= n) return;
    l.hecho[i] = true;
    l.fallos[i] = r.fallo;
    if (l.siguiente <= i) l.siguiente = i + 1;
    if (!r) l.motivos[i] = porQue(*ts[i], r);
    if (r)
      paso(comillas(ts[i]->remoto) + ": accepted; " + std::to_string(l.bytes[i]) +
           " bytes, digest verified");
    else if (esRechazo(r.fallo))
      paso(comillas(ts[i]->remoto) + ": refused");
    // A file that a lost connection or Ctrl+C cut is told after the batch, with its partial.
    if (!r && (reintentable(r.fallo) || interrumpido())) return;
    l.contado[i] = true;
    fin(i, cuentaDelLote(l, i, r.fallo, msDesde(finAnterior)));
    finAnterior = std::chrono::steady_clock::now();
  };
  // Each file's bytes reach the progress line as they come, as a single file's do.
  auto alProgreso = [&](std::size_t i, std::int64_t b, std::int64_t total) {
    if (i >= n) return;
    while (l.siguiente <= i) empieza(l.siguiente++);
    l.bytes[i] = b;
    if (progreso_) progreso_(b, total);
  };
  paso("request a batch of " + std::to_string(n) + " files");
  brondel::Resultado todo = cliente_.descargaLote(pares, alFin, alProgreso, l.parciales);
  const long long ms = msDesde(t0);
  if (!todo && !cliente_.sondea()) conectado_ = false;
  guardaDelLote(l);
  std::size_t enVuelo = 0;
  const std::vector<std::size_t> otraVez = cierraDelLote(l, ms, fin, &enVuelo);
  repiteDelLote(l, otraVez, enVuelo, empieza, fin);
}

std::int64_t Conexion::bytesDelParcial(const std::string& parcial) {
  if (parcial.empty()) return 0;
  Cb_file f;
  C_error e;
  f.error = &e;
  if (!f.abreLectura(parcial.c_str())) return 0;
  const std::int64_t n = f.size();
  f.cierra();
  return n > 0 ? n : 0;
}

// A file's partial after its last try: kept for -c, with its note, when a lost connection
// (or, where the server resumes, Ctrl+C or a failure a try may cure) cut it and what it
// holds is this source's; else it goes, and the note with it.
void Conexion::guardaParcial(const Trabajo& t, const std::string& parcial, const std::string& nota,
                             bool reanudable, Hecho* h) const {
  bool guarda = !h->ok && (h->sinConexion || reanudable);
  if (guarda && conBytes(parcial) && Parciales::leeNota(nota) == origen(t)) {
    h->parcialGuardado = true;
    h->parcial = parcial;
  } else {
    if (!h->ok || h->saltado) Cb_file::borra(parcial.c_str());
    Cb_file::borra(nota.c_str());
  }
}

// Tried again over a new connection (after a growing pause) while it fails in a way that a
// new connection may cure, at most --retries times. A file goes through one partial file
// beside its destination (Parciales.h), with a note beside it that names its source: a try
// again continues it where the server can resume, and a file that a lost connection or
// Ctrl+C broke keeps it for -c; a file that failed otherwise, or whose server cannot resume,
// leaves neither behind.
Hecho Conexion::trae(const Trabajo& t, int hechos) {
  const bool fichero = t.error.empty() && t.local != "-";
  Hecho h;
  if (fichero && pedido_.noClobber && Cb_file::ocupado(t.local.c_str())) {
    paso(comillas(t.local) + " exists: skipped (--no-clobber)");
    h.ok = true;
    h.saltado = true;
    return h;
  }
  std::string parcial, motivo;
  if (fichero && !preparaParcial(t, &parcial, &motivo)) {
    h.motivo = "cannot write " + comillas(t.local) + ": " + motivo;
    h.local = true;
    return h;
  }
  const std::string nota = Parciales::nota(parcial);
  enSalida_ = 0;
  int reintentos = 0;
  long long ms = 0;
  bool reanudable = false;   // the server of the last try resumes downloads
  brondel::Fallo f = brondel::Fallo::kNinguno;
  for (int intento = hechos;; ++intento) {
    if (intento > 0) {
      pausa(intento);
      ++reintentos;
      ++reintentos_;
    }
    if (interrumpido()) {
      h = Hecho();
      h.motivo = "interrupted";
      h.tipo = "interrupted";
      h.interrumpido = true;
      break;
    }
    if (t.error.empty() && !conecta()) {
      if (fallo_ != brondel::Fallo::kRechazado && intento < pedido_.reintentos) continue;
      h = Hecho();
      h.motivo = "no connection to the server for " + comillas(t.remoto);
      h.tipo = "connect";
      h.sinConexion = true;
      break;
    }
    reanudable = cliente_.extensiones().reanuda;
    h = descarga(t, parcial);
    ms += h.ms;
    if (h.ok || !t.error.empty()) break;
    f = fallo_;
    if (interrumpido()) {
      h.motivo = "interrupted";
      h.tipo = "interrupted";
      h.interrumpido = true;
      break;
    }
    if (!reintentable(f) || intento >= pedido_.reintentos) break;
    if (enSalida_ > 0) {
      // Standard output cannot be taken back: fetched again, the file's start would be
      // there twice.
      h.motivo += "; not tried again: part of it is already on standard output";
      break;
    }
    avisa_(h.motivo + "; trying again" + deTantos(intento + 1, pedido_.reintentos));
    paso("retry " + std::to_string(intento + 1) + " of " + comillas(t.remoto));
  }
  if (fichero)
    guardaParcial(t, parcial, nota, reanudable && (h.interrumpido || reintentable(f)), &h);
  h.reintentos = reintentos;
  h.ms = ms;
  return h;
}

bool Conexion::resumenes(const std::vector<std::string>& remotos,
                         std::vector<brondel::Resumen>* r) {
  if (!conecta()) return false;
  paso("digests of " + std::to_string(remotos.size()) + " files");
  brondel::Resultado x = cliente_.resumenes(remotos, r);
  fallo_ = x.fallo;
  if (!x && !cliente_.abierto()) conectado_ = false;
  return x.ok();
}

namespace {

// The rate of --limit-rate for every connection of the run together: each one's bytes are
// given their time on one clock, and a connection that is ahead of it waits (outside the
// lock) until the clock catches up. A second's worth may come at once.
class Ritmo {
public:
  void consume(std::int64_t bytes, std::int64_t porSegundo) {
    using Reloj = std::chrono::steady_clock;
    Reloj::time_point hasta;
    {
      std::lock_guard<std::mutex> l(m_);
      const Reloj::time_point ahora = Reloj::now();
      if (debido_ < ahora - std::chrono::seconds(1)) debido_ = ahora - std::chrono::seconds(1);
      debido_ += std::chrono::microseconds(bytes * 1000000 / porSegundo);
      hasta = debido_;
    }
    std::this_thread::sleep_until(hasta);
  }

private:
  std::mutex m_;
  std::chrono::steady_clock::time_point debido_;
};

Ritmo& ritmo() {
  static Ritmo r;
  return r;
}

}   // namespace

void Conexion::sigue(brondel::Progreso progreso) {
  if (pedido_.limite <= 0) {
    progreso_ = std::move(progreso);
    return;
  }
  // The bytes since the last call (a new file starts again from 0).
  auto antes = std::make_shared<std::int64_t>(0);
  const std::int64_t limite = pedido_.limite;
  progreso_ = [progreso, antes, limite](std::int64_t bytes, std::int64_t total) {
    const std::int64_t nuevos = bytes >= *antes ? bytes - *antes : bytes;
    *antes = bytes;
    if (nuevos > 0 && !interrumpido()) ritmo().consume(nuevos, limite);
    return progreso ? progreso(bytes, total) : true;
  };
}
