#include "Conexion.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "C_consola.h"
#include "Cb_file.h"
#include "C_error.h"
#include "IdataTransfer.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "Sesion.h"
#include "Traza.h"
#include "textos.h"

namespace {

// Standard output as a download's sink: the bytes as they come, untranslated.
class SalidaEstandar : public IdataTransfer {
public:
  std::int64_t getNB_it() override { return 0; }
  std::int64_t getNext_it(void*, std::int64_t) override { return -1; }
  bool setPosition_it(std::int64_t) override { return true; }
  bool set_it(void* buffer, std::int64_t n) override {
    if (n < 0 ||
        !C_consola::escribe(static_cast<const char*>(buffer), static_cast<std::size_t>(n))) {
      error.pon_win("stdout");
      return false;
    }
    return true;
  }
  C_error error;
};

// A name or path between quotes, as a terminal can show it whatever a server put in it.
std::string comillas(const std::string& s) { return "'" + visible(s) + "'"; }

// Whether something is at path (a file, a directory, anything that cannot be replaced).
bool existe(const std::string& path) {
  if (!Cb_file::sustituible(path.c_str()) || Cdir_manager::esDirectorio(path.c_str())) return true;
  Cb_file f;
  return f.abre(path.c_str(), 1, 0, 1) != 0;
}

// Failures that a new connection may cure: the connection dropped or was closed, the server
// stopped answering or abandoned the stream. A refusal, a local write, a path too long or a
// server out of step in the conversation are not tried again.
bool reintentable(int fallo) {
  switch (fallo) {
    case BrondelClient::kFalloSinConexion:
    case BrondelClient::kFalloConexion:
    case BrondelClient::kFalloSinRespuesta:
    case BrondelClient::kFalloCortada:
    case BrondelClient::kFalloEstancada:
    case BrondelClient::kFalloTransferencia:
      return true;
    default:
      return false;
  }
}

std::string deTantos(int intento, int de) {
  return " (try " + std::to_string(intento + 1) + " of " + std::to_string(de + 1) + ")";
}

// A file's content, at most 4 KiB of it; "" when it cannot be read.
std::string leeNota(const std::string& path) {
  Cb_file f;
  C_error e;
  f.error = &e;
  char buf[4096];
  if (!f.abre(path.c_str(), 1, 0, 1)) return "";
  std::string r;
  while (r.size() < sizeof buf) {
    if (!f.lee(buf, static_cast<int>(sizeof buf)) || f.count == 0) break;
    r.append(buf, static_cast<std::size_t>(f.count));
  }
  f.cierra();
  return r;
}

bool conBytes(const std::string& path) {
  Cb_file f;
  C_error e;
  f.error = &e;
  bool r = f.abre(path.c_str(), 1, 0, 1) && f.size() > 0;
  f.cierra();
  return r;
}

bool escribeNota(const std::string& path, std::string texto) {
  Cb_file f;
  C_error e;
  f.error = &e;
  if (!f.abre(path.c_str(), 2, 1, 0)) return false;
  bool ok = f.escribe(&texto[0], static_cast<int>(texto.size())) != 0;
  f.cierra();
  return ok;
}

const int kPausaMs = 250;   // before the first try again; doubled at each one after
const int kPausaMaxMs = 4000;

}   // namespace

bool interrumpido() { return C_consola::esperaParada(0); }

Conexion::Conexion(const Pedido& pedido, const char* clave, Avisa avisa)
    : pedido_(pedido),
      clave_(clave),
      avisa_(std::move(avisa)),
      conectado_(false),
      reintentos_(0),
      falloLista_(0) {
  cliente_.setEsperaConexion(pedido_.esperaConexionMs);
  cliente_.setEsperaRespuesta(pedido_.esperaMs);
  if (!pedido_.sinExtensiones) cliente_.setExtensiones(kExtTodas);
}

Conexion::~Conexion() {
  if (conectado_) cliente_.desconecta();
}

std::string Conexion::servidor() const {
  std::string h =
      pedido_.host.find(':') != std::string::npos ? "[" + pedido_.host + "]" : pedido_.host;
  return h + ":" + std::to_string(pedido_.puerto);
}

int Conexion::abre(bool callado) {
  conectado_ = false;
  traza::paso("connecting to " + servidor() + " (name resolution, connect, probe)");
  if (!cliente_.conecta(pedido_.host.c_str(), pedido_.puerto)) {
    if (callado) {
      traza::paso("cannot connect to " + servidor());
      return kSalidaConexion;
    }
    if (cliente_.getFallo() == BrondelClient::kFalloConexion)
      avisa_("cannot connect to " + servidor() + ": " +
             motivoConexion(cliente_.getFalloConexion()));
    else
      avisa_(servidor() + " does not answer as a Brondel server");
    return kSalidaConexion;
  }
  traza::paso("connected to " + servidor() + "; the server answered the probe");
  traza::paso("login as " + comillas(pedido_.usuario));
  if (!cliente_.Presenta(pedido_.usuario.c_str(), clave_)) {
    if (callado) return kSalidaPresentacion;
    if (cliente_.getFallo() == BrondelClient::kFalloRechazo)
      avisa_("login refused for user " + comillas(pedido_.usuario) + " (wrong user or key)");
    else if (cliente_.getFallo() == BrondelClient::kFalloFueraDePaso)
      avisa_("the server's answer to the login of " + comillas(pedido_.usuario) +
             " was not an answer; connection closed");
    else
      avisa_("the server did not answer the login of " + comillas(pedido_.usuario));
    return kSalidaPresentacion;
  }
  traza::paso("login accepted");
  conectado_ = true;
  return kSalidaBien;
}

// Whether the listing of remoto's directory shows it as a directory. A refusal keeps the
// conversation, so this asks on the same connection; the refused file's failure stays the
// one told (getFallo is that of the listing afterwards only when it fails too).
bool Conexion::esDirectorio(const std::string& remoto) {
  std::size_t k = remoto.find_last_of('/');
  std::string dir = k == std::string::npos ? std::string() : remoto.substr(0, k);
  std::string nombre = k == std::string::npos ? remoto : remoto.substr(k + 1);
  if (nombre.empty()) return false;
  StrArray ficheros, dirs;
  if (!cliente_.listaDir(dir.c_str(), &ficheros, &dirs)) {
    if (cliente_.getFallo() != BrondelClient::kFalloRechazo) conectado_ = false;
    return false;
  }
  for (int i = 0; i < dirs.count(); ++i)
    if (nombre == dirs.get(i)) return true;
  return false;
}

bool Conexion::conecta() { return conectado_ || abre() == kSalidaBien; }

void Conexion::pausa(int intento) {
  int ms = kPausaMs;
  for (int i = 1; i < intento && ms < kPausaMaxMs; ++i) ms *= 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kPausaMaxMs)));
}

std::string Conexion::porQue(const Trabajo& t) const {
  const std::string r = comillas(t.remoto);
  switch (cliente_.getFallo()) {
    case BrondelClient::kFalloRechazo:
      return "the server refused " + r + " (no such file, not a regular file, or outside the root)";
    case BrondelClient::kFalloLocal:
      return "cannot write " + comillas(t.local) + ": " + cliente_.getTextoLocal();
    case BrondelClient::kFalloCortada:
      return "the connection dropped while downloading " + r;
    case BrondelClient::kFalloEstancada:
      return "the download of " + r + " stalled; connection closed";
    case BrondelClient::kFalloSinRespuesta:
      return "no answer from the server to the request for " + r;
    case BrondelClient::kFalloArgumento:
      return "remote path " + r + " is longer than 255 characters";
    case BrondelClient::kFalloSinConexion:
      return "no connection to the server for " + r;
    case BrondelClient::kFalloFueraDePaso:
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

void copia(const StrArray& de, StrArray* a) {
  a->clear();
  for (int i = 0; i < de.count(); ++i) a->add(de.get(i));
}

}   // namespace

void Conexion::empiezaArbol(const std::string& cima) {
  arbol_.activo = false;
  arbol_.pila.clear();
  arbol_.primero = false;
  arbol_.retenido = false;
  arbol_.entradas = 0;
  arbol_.pedido = (cliente_.extensiones() & kExtArbol) != 0 &&
                  pedido_.limites.profundidad <= kMaxProfundidadArbol;
  arbol_.cima = cima;
}

void Conexion::dejaArbol() {
  if (arbol_.activo) {
    cliente_.desconecta();   // the rest of the answer is never read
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
  const int r = cliente_.siguienteArbol(&a.f, &a.d);
  if (r < 0) {
    if (r == -2) conectado_ = false;   // the library closed it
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
  a.listado = r == 1;
  a.entradas += a.f.count() + a.d.count();
  if (a.entradas > pedido_.limites.total) {   // the walk stops there anyway
    dejaArbol();
    return false;
  }
  if (a.listado && a.pila.size() < static_cast<std::size_t>(kMaxProfundidadArbol) + 1) {
    Arbol::Marco m;
    m.ruta = a.ruta;
    for (int i = 0; i < a.d.count(); ++i) m.subdirs.emplace_back(a.d.get(i));
    a.pila.push_back(std::move(m));
  }
  a.retenido = true;
  return true;
}

// remoto's listing out of the tree's: 1 listed, 0 the server did not list it (a refusal),
// -1 not among them (the rest of them given up: remoto is asked for on its own). The
// listings of directories the walk does not take are passed over.
int Conexion::deArbol(const std::string& remoto, StrArray* ficheros, StrArray* subdirs) {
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
    copia(a.f, ficheros);
    copia(a.d, subdirs);
    return 1;
  }
}

bool Conexion::lista(const std::string& remoto, StrArray* ficheros, StrArray* subdirs) {
  const std::string nombre = comillas(remoto.empty() ? "/" : remoto);
  if (arbol_.activo) {
    const int r = deArbol(remoto, ficheros, subdirs);
    if (r >= 0) {
      falloLista_ = r == 1 ? BrondelClient::kFalloNinguno : BrondelClient::kFalloRechazo;
      if (r == 1) traza::paso("listed " + nombre + " (from the tree's listings)");
      return r == 1;
    }
  } else if (arbol_.pedido && remoto == arbol_.cima && conecta()) {
    arbol_.pedido = false;
    traza::paso("listing the tree below " + nombre + " in one request");
    if (cliente_.pideArbol(remoto.c_str())) {
      arbol_.activo = true;
      arbol_.primero = true;
      return lista(remoto, ficheros, subdirs);
    }
    falloLista_ = cliente_.getFallo();
    if (falloLista_ == BrondelClient::kFalloRechazo) return false;
    if (!cliente_.enviaOk()) conectado_ = false;   // then asked for on its own, tried again
  }
  for (int intento = 0;; ++intento) {
    if (intento > 0) {
      pausa(intento);
      ++reintentos_;
    }
    if (!conecta()) {
      if (cliente_.getFallo() != BrondelClient::kFalloRechazo && intento < pedido_.reintentos)
        continue;
      return false;
    }
    if (cliente_.listaDir(remoto.c_str(), ficheros, subdirs)) {
      falloLista_ = BrondelClient::kFalloNinguno;
      return true;
    }
    int f = falloLista_ = cliente_.getFallo();
    if (f == BrondelClient::kFalloRechazo || f == BrondelClient::kFalloArgumento) return false;
    conectado_ = false;   // the library closed it
    if (!reintentable(f) || intento >= pedido_.reintentos) return false;
    avisa_("no answer from the server to the listing of " + nombre + "; trying again" +
           deTantos(intento + 1, pedido_.reintentos));
  }
}

// One file: fetched into its destination or standard output, or failed without being
// fetched when planning already gave it its reason.
Hecho Conexion::descarga(const Trabajo& t, const std::string& parcial) {
  Hecho h;
  h.motivo = t.error;
  h.local = t.errorLocal;
  auto t0 = std::chrono::steady_clock::now();
  if (h.motivo.empty() && pedido_.noClobber && t.local != "-" && existe(t.local)) {
    traza::paso(comillas(t.local) + " exists: skipped (--no-clobber)");
    h.ok = true;
    h.saltado = true;
    return h;
  }
  if (h.motivo.empty()) traza::paso("request " + comillas(t.remoto) + " into " + comillas(t.local));
  if (h.motivo.empty() && t.local == "-") {
    SalidaEstandar salida;
    h.ok = cliente_.DescargaEn(t.remoto.c_str(), &salida);
    if (!h.ok && salida.error.veces() > 0) {
      h.motivo = std::string("cannot write to standard output: ") + salida.error.texto();
      h.local = true;
    }
  } else if (h.motivo.empty()) {
    h.ok = cliente_.descargaDesde(t.remoto.c_str(), t.local.c_str(), parcial.c_str());
    h.desde = cliente_.getDesde();
  }
  const bool intentado = t.error.empty();   // a request went out
  const int fallo = h.ok ? BrondelClient::kFalloNinguno : cliente_.getFallo();
  if (!h.ok && h.motivo.empty()) {
    h.motivo = porQue(t);
    h.local = fallo == BrondelClient::kFalloLocal;
    if (fallo == BrondelClient::kFalloRechazo && esDirectorio(t.remoto))
      h.motivo = "the server refused " + comillas(t.remoto) +
                 ": it is a directory; use -r to download it (brondel get -r " + servidor() + " " +
                 t.remoto + ")";
  }
  h.bytes = h.ok ? cliente_.getBytes() : 0;
  if (h.ok)
    traza::paso(comillas(t.remoto) + ": accepted; " + std::to_string(h.bytes) +
                " bytes, digest verified");
  else if (intentado && fallo == BrondelClient::kFalloRechazo)
    traza::paso(comillas(t.remoto) + ": refused");
  h.ms = static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
  return h;
}

// After a failed file: a refusal leaves the conversation as it was; anything else may have
// ended it, which the probe tells.
void Conexion::compruebaConexion(const Trabajo& t) {
  if (t.error.empty() && cliente_.getFallo() != BrondelClient::kFalloRechazo && !cliente_.enviaOk())
    conectado_ = false;
}

std::string Conexion::origen(const Trabajo& t) const {
  return "brondel\n" + pedido_.usuario + "@" + servidor() + "\n" + t.remoto + "\n";
}

void Conexion::preparaParcial(const Trabajo& t, const std::string& parcial,
                              const std::string& nota) {
  if (pedido_.continua && leeNota(nota) == origen(t)) return;
  Cb_file::borra(parcial.c_str());
  escribeNota(nota, origen(t));   // when it cannot be written, the download tells why
}

bool Conexion::porLotes() const { return conectado_ && (cliente_.extensiones() & kExtLote) != 0; }

namespace {

// What a batch tells of each file, kept for after it.
class OyenteLote : public BrondelLoteLisener {
public:
  OyenteLote(std::size_t n, const std::function<void(std::size_t)>& empieza)
      : empieza_(empieza),
        fallos(n, BrondelClient::kFalloNinguno),
        bytes(n, 0),
        fin(n, false),
        motivos(n) {}
  void finFichero(std::size_t i, bool ok, int fallo) override {
    if (i >= fin.size()) return;
    fin[i] = true;
    fallos[i] = ok ? BrondelClient::kFalloNinguno : fallo;
    if (siguiente_ <= i) siguiente_ = i + 1;
    if (alFin) alFin(i);
  }
  void progreso(std::size_t i, std::int64_t b, std::int64_t) override {
    if (i >= bytes.size()) return;
    while (siguiente_ <= i) empieza_(siguiente_++);
    bytes[i] = b;
  }
  bool cancelLote() override { return interrumpido(); }

  const std::function<void(std::size_t)>& empieza_;
  std::function<void(std::size_t)> alFin;
  std::vector<int> fallos;
  std::vector<std::int64_t> bytes;
  std::vector<bool> fin;
  std::vector<std::string> motivos;

private:
  std::size_t siguiente_ = 0;
};

}   // namespace

void Conexion::lote(const std::vector<const Trabajo*>& ts,
                    const std::function<void(std::size_t)>& empieza,
                    const std::function<void(std::size_t, const Hecho&)>& fin) {
  std::vector<std::pair<std::string, std::string>> pares;
  for (const Trabajo* t : ts) pares.emplace_back(t->remoto, t->local);
  OyenteLote oyente(ts.size(), empieza);
  // The reason of each failure while the client still tells it.
  oyente.alFin = [&](std::size_t i) {
    if (oyente.fallos[i] != BrondelClient::kFalloNinguno) oyente.motivos[i] = porQue(*ts[i]);
  };
  auto t0 = std::chrono::steady_clock::now();
  bool todo = cliente_.descargaLote(pares, &oyente);
  long long ms = static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
  if (!todo && !cliente_.enviaOk()) conectado_ = false;
  // The first file that a lost connection cost was in flight: it had its try. Those after
  // it were never streamed, and get a first try of their own.
  std::vector<std::size_t> otraVez;
  std::size_t enVuelo = ts.size();
  for (std::size_t i = 0; i < ts.size(); ++i) {
    int f = oyente.fin[i] ? oyente.fallos[i] : BrondelClient::kFalloSinConexion;
    bool otra = f != BrondelClient::kFalloNinguno && reintentable(f) && !interrumpido();
    if (otra && enVuelo == ts.size()) {
      enVuelo = i;
      if (pedido_.reintentos == 0) otra = false;   // its one try was that
    }
    if (otra) {
      otraVez.push_back(i);
      continue;
    }
    Hecho h;
    h.ok = f == BrondelClient::kFalloNinguno;
    h.bytes = h.ok ? oyente.bytes[i] : 0;
    h.ms = ms;
    if (!h.ok) {
      h.motivo = interrumpido() ? "interrupted" : oyente.motivos[i];
      h.interrumpido = interrumpido();
      h.local = f == BrondelClient::kFalloLocal;
    }
    fin(i, h);
  }
  bool sinConexion = false;   // once no connection can be made, not for the rest either
  for (std::size_t i : otraVez) {
    Hecho h;
    if (sinConexion) {
      h.sinConexion = true;
    } else {
      if (i == enVuelo) {
        const std::string& m = oyente.motivos[i];
        avisa_((m.empty() ? "the connection dropped while downloading " + comillas(ts[i]->remoto)
                          : m) +
               "; trying again" + deTantos(1, pedido_.reintentos));
        traza::paso("retry 1 of " + comillas(ts[i]->remoto));
      }
      empieza(i);
      h = trae(*ts[i], i == enVuelo ? 1 : 0);
      sinConexion = h.sinConexion;
    }
    fin(i, h);
  }
}

// Tried again over a new connection (after a growing pause) while it fails in a way that a
// new connection may cure, at most --retries times. A file goes through one partial file
// beside its destination, named after it, with a note beside that names its source: a try
// again continues it where the server can resume, and a file that a lost connection or
// Ctrl+C broke keeps it for -c; a file that failed otherwise, or whose server cannot resume,
// leaves neither behind.
Hecho Conexion::trae(const Trabajo& t, int hechos) {
  const bool fichero = t.error.empty() && t.local != "-";
  const std::string parcial = t.local + ".parcial";
  const std::string nota = parcial + ".origen";
  if (fichero) preparaParcial(t, parcial, nota);
  Hecho h;
  int reintentos = 0;
  long long ms = 0;
  bool reanudable = false;   // the server of the last try resumes downloads
  int f = BrondelClient::kFalloNinguno;
  for (int intento = hechos;; ++intento) {
    if (intento > 0) {
      pausa(intento);
      ++reintentos;
      ++reintentos_;
    }
    if (interrumpido()) {
      h = Hecho();
      h.motivo = "interrupted";
      h.interrumpido = true;
      break;
    }
    if (t.error.empty() && !conecta()) {
      if (cliente_.getFallo() != BrondelClient::kFalloRechazo && intento < pedido_.reintentos)
        continue;
      h = Hecho();
      h.motivo = "no connection to the server for " + comillas(t.remoto);
      h.sinConexion = true;
      break;
    }
    reanudable = (cliente_.extensiones() & kExtDesde) != 0;
    h = descarga(t, parcial);
    ms += h.ms;
    if (h.ok || !t.error.empty()) break;
    f = cliente_.getFallo();
    compruebaConexion(t);
    if (interrumpido()) {
      h.motivo = "interrupted";
      h.interrumpido = true;
      break;
    }
    if (!reintentable(f) || intento >= pedido_.reintentos) break;
    avisa_(h.motivo + "; trying again" + deTantos(intento + 1, pedido_.reintentos));
    traza::paso("retry " + std::to_string(intento + 1) + " of " + comillas(t.remoto));
  }
  if (fichero) {
    bool guarda = !h.ok && (h.sinConexion || (reanudable && (h.interrumpido || reintentable(f))));
    if (guarda && conBytes(parcial) && leeNota(nota) == origen(t)) {
      h.parcialGuardado = true;
    } else {
      if (!h.ok) Cb_file::borra(parcial.c_str());
      Cb_file::borra(nota.c_str());
    }
  }
  h.reintentos = reintentos;
  h.ms = ms;
  return h;
}
