#include "Sesion.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "C_consola.h"
#include "C_error.h"
#include "Cdir_manager.h"
#include "IdataTransfer.h"
#include "Progreso.h"
#include "StrArray.h"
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

void lineaSalida(const std::string& l) {
  std::fputs(l.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A name or path between quotes, as a terminal can show it whatever a server put in it.
std::string comillas(const std::string& s) { return "'" + visible(s) + "'"; }

}   // namespace

Sesion::Sesion(const Pedido& pedido, const char* clave)
    : pedido_(pedido),
      conectado_(false),
      progreso_(nullptr),
      fallosPlan_(0),
      bien_(0),
      mal_(0),
      ultimoLocal_(false),
      noTraidos_(0),
      entradas_(0),
      cortado_(false),
      sinMemoria_(false) {
  std::snprintf(clave_, sizeof clave_, "%s", clave ? clave : "");
}

Sesion::~Sesion() {
  if (conectado_) cliente_.desconecta();
  C_consola::borra(clave_, sizeof clave_);
}

void Sesion::error(const std::string& texto) {
  if (progreso_) {
    progreso_->error(texto);
    return;
  }
  std::string l = "brondel: " + texto + "\n";
  C_consola::escribeError(l.data(), l.size());
}

std::string Sesion::servidor() const {
  std::string h =
      pedido_.host.find(':') != std::string::npos ? "[" + pedido_.host + "]" : pedido_.host;
  return h + ":" + std::to_string(pedido_.puerto);
}

int Sesion::abre() {
  conectado_ = false;
  if (!cliente_.conecta(pedido_.host.c_str(), pedido_.puerto)) {
    if (cliente_.getFallo() == BrondelClient::kFalloConexion)
      error("cannot connect to " + servidor());
    else
      error(servidor() + " does not answer as a Brondel server");
    return kSalidaConexion;
  }
  if (!cliente_.Presenta(pedido_.usuario.c_str(), clave_)) {
    if (cliente_.getFallo() == BrondelClient::kFalloRechazo)
      error("login refused for user " + comillas(pedido_.usuario) + " (wrong user or key)");
    else if (cliente_.getFallo() == BrondelClient::kFalloFueraDePaso)
      error("the server's answer to the login of " + comillas(pedido_.usuario) +
            " was not an answer; connection closed");
    else
      error("the server did not answer the login of " + comillas(pedido_.usuario));
    return kSalidaPresentacion;
  }
  conectado_ = true;
  return kSalidaBien;
}

bool Sesion::reabre() { return abre() == kSalidaBien; }

std::string Sesion::porQue(const Trabajo& t) const {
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

// Why a listing failed, told. true when the walk goes on (*r says how); false when the
// connection is lost or out of step.
bool Sesion::listaFallida(const std::string& remoto, bool cima, Listado* r) {
  const std::string d = comillas(remoto.empty() ? "/" : remoto);
  switch (cliente_.getFallo()) {
    case BrondelClient::kFalloRechazo:
      if (cima) {
        *r = Listado::kNoEsDir;   // a file, or nothing: its download will tell
        return true;
      }
      error("the server refused to list " + d);
      break;
    case BrondelClient::kFalloArgumento:
      error("remote path " + d + " is longer than 255 characters");
      break;
    case BrondelClient::kFalloFueraDePaso:
      error("the server's answer to the listing of " + d + " was malformed; connection closed");
      conectado_ = false;
      return false;
    default:
      error("no answer from the server to the listing of " + d);
      conectado_ = false;
      return false;
  }
  ++fallosPlan_;
  *r = Listado::kFallido;
  return true;
}

// The bounds of a walk, checked for a directory at profundidad below the top that lists
// entradas names. false (told) when one is passed.
bool Sesion::dentroDeLimites(const std::string& remoto, int profundidad, long entradas) {
  const Limites& l = pedido_.limites;
  const std::string d = comillas(remoto.empty() ? "/" : remoto);
  if (profundidad > l.profundidad) {
    error("stopped: " + d + " is more than " + std::to_string(l.profundidad) +
          " levels below the top of the tree (--max-depth)");
    return false;
  }
  if (entradas > l.porListado) {
    error("stopped: the listing of " + d + " has " + std::to_string(entradas) +
          " entries, more than " + std::to_string(l.porListado) + " (--max-listing)");
    return false;
  }
  entradas_ += entradas;
  if (entradas_ > l.total) {
    error("stopped: the tree has more than " + std::to_string(l.total) +
          " entries (--max-entries)");
    return false;
  }
  return true;
}

namespace {

// The names of a listing, sorted, each once; the names listed more than once into dobles.
std::vector<std::string> unicos(const StrArray& a, std::vector<std::string>* dobles) {
  std::vector<std::string> r;
  r.reserve(static_cast<std::size_t>(a.count()));
  for (int i = 0; i < a.count(); ++i) r.emplace_back(a.get(i));
  std::sort(r.begin(), r.end());
  std::vector<std::string> u;
  for (std::string& n : r) {
    if (!u.empty() && n == u.back()) {
      if (dobles->empty() || dobles->back() != n) dobles->push_back(n);
      continue;
    }
    u.push_back(std::move(n));
  }
  return u;
}

}   // namespace

// A server's listing names each entry of a directory once, by a plain name, as a file or
// as a directory. What breaks that is told once per name: a name that is not plain is
// skipped, one listed more than once is taken once, one listed both as a file and as a
// directory is taken as neither (each would take the other's place).
void Sesion::depura(const std::string& remoto, StrArray* ficheros, StrArray* subdirs,
                    std::vector<std::string>* f, std::vector<std::string>* d) {
  const std::string en = comillas(remoto.empty() ? "/" : remoto);
  std::vector<std::string> dobles;
  std::vector<std::string> fs = unicos(*ficheros, &dobles);
  ficheros->clear();
  std::vector<std::string> ds = unicos(*subdirs, &dobles);
  subdirs->clear();
  for (const std::string& n : dobles) {
    error("the listing of " + en + " names " + comillas(n) + " more than once; taken once");
    ++fallosPlan_;
  }
  std::vector<std::string> ambos;
  std::set_intersection(fs.begin(), fs.end(), ds.begin(), ds.end(), std::back_inserter(ambos));
  for (const std::string& n : ambos) {
    error("skipped " + comillas(n) + ": the listing of " + en +
          " names it both as a file and as a directory");
    ++fallosPlan_;
  }
  auto toma = [&](std::vector<std::string>& de, std::vector<std::string>* a, const char* que) {
    for (std::string& n : de) {
      if (std::binary_search(ambos.begin(), ambos.end(), n)) continue;
      if (!nombreSeguro(n)) {
        error(std::string("skipped a name that is not a plain ") + que + " name: " + comillas(n));
        ++fallosPlan_;
        continue;
      }
      a->push_back(std::move(n));
    }
  };
  toma(fs, f, "file");
  toma(ds, d, "directory");
}

std::string Sesion::creaDirectorio(const std::string& d) {
  C_error e;
  if (Cdir_manager::creaDirectorio(d.c_str(), &e)) return "";
  std::string motivo = "cannot create directory " + comillas(d) + ": " + e.texto();
  error(motivo);
  ++fallosPlan_;
  return motivo;
}

// One directory of a walk: listed (the connection made again first when a failure took it
// down), within the bounds, made here (the files of one that cannot be made fail with it,
// its subdirectories are still walked), its files fetched; its subdirectories into n.
Sesion::Listado Sesion::listaNivel(int profundidad, bool cima, Nivel* n) {
  if (!conectado_ && !reabre()) {
    error("stopped: no connection to the server to list " +
          comillas(n->remoto.empty() ? "/" : n->remoto));
    return Listado::kFin;
  }
  if (!dentroDeLimites(n->remoto, profundidad, 0)) return Listado::kFin;
  StrArray ficheros, subdirs;
  if (!cliente_.listaDir(n->remoto.c_str(), &ficheros, &subdirs)) {
    Listado r = Listado::kFin;
    return listaFallida(n->remoto, cima, &r) ? r : Listado::kFin;
  }
  if (!dentroDeLimites(n->remoto, profundidad, ficheros.count() + subdirs.count()))
    return Listado::kFin;
  std::vector<std::string> nombres;
  depura(n->remoto, &ficheros, &subdirs, &nombres, &n->subdirs);
  progreso_->agrega(static_cast<int>(nombres.size()));

  const std::string motivo = creaDirectorio(n->local);
  for (std::size_t i = 0; i < nombres.size(); ++i) {
    Trabajo t{une(n->remoto, nombres[i]), une(n->local, nombres[i]), motivo, !motivo.empty()};
    if (!fichero(t)) {
      noTraidos_ += static_cast<int>(nombres.size() - i);
      return Listado::kFin;
    }
  }
  return Listado::kHecho;
}

// The tree below remoto into local, depth first: at any time only the subdirectories still
// to walk on the way down from the top are held. esDir false: remoto is not a directory
// that the server lists. false: the get cannot go on.
bool Sesion::recorre(const std::string& remoto, const std::string& local, bool* esDir) {
  std::vector<Nivel> pila(1);
  pila[0].remoto = remoto;
  pila[0].local = local;
  Listado r = listaNivel(0, true, &pila[0]);
  *esDir = r != Listado::kNoEsDir;
  if (r == Listado::kFin) return false;
  if (r != Listado::kHecho) return true;
  while (!pila.empty()) {
    Nivel& arriba = pila.back();
    if (arriba.siguiente == arriba.subdirs.size()) {
      pila.pop_back();
      continue;
    }
    const std::string& nombre = arriba.subdirs[arriba.siguiente++];
    Nivel hijo;
    hijo.remoto = une(arriba.remoto, nombre);
    hijo.local = une(arriba.local, nombre);
    r = listaNivel(static_cast<int>(pila.size()), false, &hijo);
    if (r == Listado::kFin) return false;
    if (r == Listado::kHecho) pila.push_back(std::move(hijo));
  }
  return true;
}

// Where an operand goes: -o names the file of one source, the directory of several, the
// top of one tree; without -o each goes by its name into the current directory. false:
// the get cannot go on.
bool Sesion::operando(const std::string& operando) {
  const std::string& o = pedido_.destino;
  const bool varios = pedido_.remotos.size() > 1;
  const std::string r = rutaRemota(operando);
  const std::string nombre = nombreDe(r);
  std::string destino, cima;
  if (o == "-") {
    destino = "-";
  } else if (varios) {
    destino = cima = une(o, nombre.empty() ? "." : nombre);
  } else if (!o.empty()) {
    cima = o;
    bool esCarpeta = Cdir_manager::esDirectorio(o.c_str()) || o.back() == '/' || o.back() == '\\';
    destino = esCarpeta ? une(o, nombre) : o;
  } else {
    destino = nombre;
    cima = nombre.empty() ? "." : nombre;
  }
  if (pedido_.recursivo && destino != "-") {
    bool esDir = false;
    if (!recorre(r, cima, &esDir)) return false;
    if (esDir) return true;
  }
  if (pedido_.recursivo) progreso_->agrega(1);
  Trabajo t{r, destino, motivoSalida_, !motivoSalida_.empty()};
  if (!pedido_.recursivo && nombre.empty() && destino != "-")
    t = Trabajo{r, ".", "the root is a directory: use -r to download it", false};
  if (fichero(t)) return true;
  ++noTraidos_;
  return false;
}

// One file in its turn, over the one connection, made again first when a failure took it
// down. false when it cannot be made again; the file is then not counted.
bool Sesion::fichero(const Trabajo& t) {
  if (!conectado_ && !reabre()) return false;
  progreso_->fichero(bien_ + mal_, t.remoto);
  Hecho h = descarga(t);
  progreso_->terminaFichero(h.bytes);
  if (h.ok) {
    ++bien_;
  } else {
    ++mal_;
    ultimoLocal_ = h.local;
    error(h.motivo);
    compruebaConexion(t);
  }
  anotaJson(t, h);
  return true;
}

// One file: fetched into its destination or standard output, or failed without being
// fetched when its place already gave it its reason.
Sesion::Hecho Sesion::descarga(const Trabajo& t) {
  Hecho h;
  h.motivo = t.error;
  h.local = t.errorLocal;
  auto t0 = std::chrono::steady_clock::now();
  if (h.motivo.empty() && t.local == "-") {
    SalidaEstandar salida;
    h.ok = cliente_.DescargaEn(t.remoto.c_str(), &salida);
    if (!h.ok && salida.error.veces() > 0) {
      h.motivo = std::string("cannot write to standard output: ") + salida.error.texto();
      h.local = true;
    }
  } else if (h.motivo.empty()) {
    h.ok = cliente_.DescargaFile(t.remoto.c_str(), t.local.c_str());
  }
  if (!h.ok && h.motivo.empty()) {
    h.motivo = porQue(t);
    h.local = cliente_.getFallo() == BrondelClient::kFalloLocal;
  }
  h.bytes = h.ok ? cliente_.getBytes() : 0;
  h.ms = static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
  return h;
}

// After a failed file: a refusal leaves the conversation as it was; anything else may have
// ended it, which the probe tells.
void Sesion::compruebaConexion(const Trabajo& t) {
  if (t.error.empty() && cliente_.getFallo() != BrondelClient::kFalloRechazo && !cliente_.enviaOk())
    conectado_ = false;
}

// The file's JSON line on standard output, when asked for.
void Sesion::anotaJson(const Trabajo& t, const Hecho& h) {
  if (!pedido_.json) return;
  std::string l = "{\"path\":" + json(t.remoto) + ",\"destination\":" + json(t.local) +
                  ",\"bytes\":" + std::to_string(h.bytes) +
                  ",\"milliseconds\":" + std::to_string(h.ms) +
                  ",\"result\":" + json(h.ok ? "ok" : "error");
  if (!h.ok) l += ",\"error\":" + json(h.motivo);
  lineaSalida(l + "}");
}

// 0 when everything was fetched; one file named on its own fails with its own kind of
// failure, as does a get that ran out of memory; anything else is a download failure.
int Sesion::codigoSalida() const {
  if (sinMemoria_) return kSalidaLocal;
  if (cortado_) return kSalidaDescarga;
  if (mal_ == 0 && fallosPlan_ == 0) return kSalidaBien;
  bool unico = bien_ + mal_ == 1 && pedido_.remotos.size() == 1 && fallosPlan_ == 0;
  return unico && ultimoLocal_ ? kSalidaLocal : kSalidaDescarga;
}

int Sesion::get() {
  int r = abre();
  if (r != kSalidaBien) return r;
  bool activo = !pedido_.silencio && C_consola::esTerminal(C_consola::kError);
  Progreso progreso(activo, &cliente_);
  progreso_ = &progreso;
  cliente_.setLisener(&progreso);
  // Named files are known from the start; the files of a tree as its listings come.
  progreso.empieza(pedido_.recursivo ? 0 : static_cast<int>(pedido_.remotos.size()));

  try {
    // Several sources go into the -o directory, made first; the files below it fail with it.
    if (pedido_.remotos.size() > 1 && !pedido_.destino.empty())
      motivoSalida_ = creaDirectorio(pedido_.destino);
    for (std::size_t i = 0; i < pedido_.remotos.size() && !cortado_; ++i) {
      if (operando(pedido_.remotos[i])) continue;
      cortado_ = true;
      if (noTraidos_ > 0 && !pedido_.recursivo)
        noTraidos_ += static_cast<int>(pedido_.remotos.size() - i - 1);
    }
  } catch (const std::bad_alloc&) {
    error("out of memory; stopped");
    sinMemoria_ = true;
  }
  if (noTraidos_ > 0) {
    error(std::to_string(noTraidos_) + " file" + (noTraidos_ == 1 ? "" : "s") +
          " not fetched: no connection to the server");
    mal_ += noTraidos_;
    ultimoLocal_ = false;
  }
  progreso.resumen(bien_, mal_);
  progreso_ = nullptr;
  cliente_.setLisener(nullptr);
  return codigoSalida();
}

int Sesion::ls() {
  int r = abre();
  if (r != kSalidaBien) return r;
  std::string dir = rutaRemota(pedido_.remotos.empty() ? "" : pedido_.remotos[0]);
  StrArray ficheros, subdirs;
  if (!cliente_.listaDir(dir.c_str(), &ficheros, &subdirs)) {
    int f = cliente_.getFallo();
    if (f == BrondelClient::kFalloRechazo)
      error("the server refused to list " + comillas(dir.empty() ? "/" : dir) +
            " (no such directory, or outside the root)");
    else if (f == BrondelClient::kFalloArgumento)
      error("remote path " + comillas(dir) + " is longer than 255 characters");
    else if (f == BrondelClient::kFalloFueraDePaso) {
      error("the server's answer to the listing of " + comillas(dir.empty() ? "/" : dir) +
            " was malformed; connection closed");
      conectado_ = false;
    } else {
      error("no answer from the server to the listing of " + comillas(dir.empty() ? "/" : dir));
      conectado_ = false;
    }
    return kSalidaDescarga;
  }
  std::vector<std::pair<std::string, bool>> entradas;
  for (int i = 0; i < ficheros.count(); ++i) entradas.emplace_back(ficheros.get(i), false);
  for (int i = 0; i < subdirs.count(); ++i) entradas.emplace_back(subdirs.get(i), true);
  std::sort(entradas.begin(), entradas.end());
  for (const auto& e : entradas) {
    if (pedido_.json)
      lineaSalida("{\"name\":" + json(e.first) +
                  ",\"type\":" + json(e.second ? "directory" : "file") + "}");
    else
      lineaSalida(e.second ? visible(e.first) + "/" : visible(e.first));
  }
  return kSalidaBien;
}
