#include "Sesion.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <new>
#include <system_error>
#include <utility>

#include "C_consola.h"
#include "C_error.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "Progreso.h"
#include "textos.h"
#include "Traza.h"

namespace {

void lineaSalida(const std::string& l) {
  std::fputs(l.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A name or path between quotes, as a terminal can show it whatever a server put in it.
std::string comillas(const std::string& s) { return "'" + visible(s) + "'"; }

}   // namespace

// The files put out to the connections and not taken yet, each with its number in the get.
// While other connections take them, the walk goes on listing on the first one; it takes its
// share itself once the queue holds more than kEnCola files (or when no other connection is
// left), so the queue never holds more than that and one listing.
struct Sesion::Reparto {
  std::mutex m;
  std::condition_variable cv;   // a file in, a file out, a connection ended, no more to come
  std::deque<std::pair<int, Trabajo>> pendientes;
  bool fin = false;   // no more files will come
  int vivos = 0;      // connections after the first still taking files
};

Sesion::Sesion(const Pedido& pedido, const char* clave)
    : pedido_(pedido),
      progreso_(nullptr),
      fallosPlan_(0),
      vistos_(0),
      entradas_(0),
      cortado_(false),
      sinMemoria_(false),
      interrumpido_(false),
      sinServidor_(false),
      parciales_(0),
      bytesGuardados_(0),
      jsonSiguiente_(0) {
  std::snprintf(clave_, sizeof clave_, "%s", clave ? clave : "");
  conexiones_.emplace_back(new Conexion(pedido_, clave_, [this](const std::string& t) {
    avisoPrincipal_ = t;   // the first connection is used on this thread only
    error(t);
  }));
  principal().usaParciales(&viejos_);
}

Sesion::~Sesion() {
  if (reparto_) termina();
  for (std::thread& h : hilos_) h.join();
  conexiones_.clear();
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

// Why a listing failed, told. true when the walk goes on (*r says how); false when the
// connection is lost or out of step.
bool Sesion::listaFallida(const Nivel& n, bool cima, Listado* r) {
  const std::string d = comillas(n.remoto.empty() ? "/" : n.remoto);
  const brondel::Fallo fallo = principal().fallo();
  const Trabajo t{n.remoto, n.local, "", false};
  std::string motivo;
  if (principal().sinServidor()) {
    // the connection could not be made again (its message told why)
    motivo = "stopped: no connection to the server to list " + d;
    sinServidor_ = true;
  } else if (fallo == brondel::Fallo::kRechazado && cima) {
    *r = Listado::kNoEsDir;   // a file, or nothing: its download will tell
    return true;
  } else if (fallo == brondel::Fallo::kRechazado) {
    motivo = "the server refused to list " + d;
  } else if (fallo == brondel::Fallo::kArgumento) {
    motivo = "remote path " + d + " is longer than 255 characters";
  } else if (fallo == brondel::Fallo::kFueraDePaso) {
    motivo = "the server's answer to the listing of " + d + " was malformed; connection closed";
  } else {
    motivo = "no answer from the server to the listing of " + d +
             (fallo == brondel::Fallo::kTiempoAgotado ? enPlazo(pedido_.esperaMs) : "");
  }
  error(motivo);
  {
    std::lock_guard<std::mutex> l(m_);
    noTraido(t, sinServidor_ ? "connect" : tipoFallo(fallo), motivo);
  }
  if (fallo != brondel::Fallo::kRechazado && fallo != brondel::Fallo::kArgumento) {
    principal().perdida();
    return false;
  }
  ++fallosPlan_;
  *r = Listado::kFallido;
  return true;
}

// The bounds of a walk, checked for a directory at profundidad below the top that lists
// entradas names. false (told) when one is passed.
bool Sesion::dentroDeLimites(const Nivel& n, int profundidad, long entradas) {
  const Limites& l = pedido_.limites;
  const std::string d = comillas(n.remoto.empty() ? "/" : n.remoto);
  std::string motivo;
  if (profundidad > l.profundidad) {
    motivo = "stopped: " + d + " is more than " + std::to_string(l.profundidad) +
             " levels below the top of the tree (--max-depth)";
  } else if (entradas > l.porListado) {
    motivo = "stopped: the listing of " + d + " has " + std::to_string(entradas) +
             " entries, more than " + std::to_string(l.porListado) + " (--max-listing)";
  } else {
    entradas_ += entradas;
    if (entradas_ <= l.total) return true;
    motivo =
        "stopped: the tree has more than " + std::to_string(l.total) + " entries (--max-entries)";
  }
  error(motivo);
  std::lock_guard<std::mutex> g(m_);
  noTraido(Trabajo{n.remoto, n.local, "", false}, "limit", motivo);
  return false;
}

namespace {

// The names of a listing, sorted, each once; the names listed more than once into dobles.
std::vector<std::string> unicos(std::vector<std::string> r, std::vector<std::string>* dobles) {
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
void Sesion::depura(const std::string& remoto, const std::string& local,
                    std::vector<brondel::Entrada>* entradas, std::vector<std::string>* f,
                    std::vector<std::string>* d) {
  const std::string en = comillas(remoto.empty() ? "/" : remoto);
  std::vector<std::string> dobles;
  std::vector<std::string> fs, ds;
  for (brondel::Entrada& e : *entradas) (e.directorio ? ds : fs).push_back(std::move(e.nombre));
  *entradas = std::vector<brondel::Entrada>();
  fs = unicos(std::move(fs), &dobles);
  ds = unicos(std::move(ds), &dobles);
  for (const std::string& n : dobles) {
    error("the listing of " + en + " names " + comillas(n) + " more than once; taken once");
    ++fallosPlan_;
  }
  std::vector<std::string> ambos;
  std::set_intersection(fs.begin(), fs.end(), ds.begin(), ds.end(), std::back_inserter(ambos));
  auto salta = [&](const std::string& n, const std::string& motivo) {
    error(motivo);
    ++fallosPlan_;
    std::lock_guard<std::mutex> l(m_);
    noTraido(Trabajo{une(remoto, n), une(local, n), "", false}, "name", motivo);
  };
  for (const std::string& n : ambos)
    salta(n, "skipped " + comillas(n) + ": the listing of " + en +
                 " names it both as a file and as a directory");
  auto toma = [&](std::vector<std::string>& de, std::vector<std::string>* a, const char* que) {
    for (std::string& n : de) {
      if (std::binary_search(ambos.begin(), ambos.end(), n)) continue;
      if (!nombreSeguro(n)) {
        salta(n,
              std::string("skipped a name that is not a plain ") + que + " name: " + comillas(n));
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

// One directory of a walk: listed on the first connection (with its tries again), within
// the bounds, made here (the files of one that cannot be made fail with it, its
// subdirectories are still walked), its files shared out and fetched; its subdirectories
// into n.
Sesion::Listado Sesion::listaNivel(int profundidad, bool cima, Nivel* n) {
  if (!dentroDeLimites(*n, profundidad, 0)) return Listado::kFin;
  std::vector<brondel::Entrada> entradas;
  if (!principal().lista(n->remoto, &entradas)) {
    Listado r = Listado::kFin;
    return listaFallida(*n, cima, &r) ? r : Listado::kFin;
  }
  if (!dentroDeLimites(*n, profundidad, static_cast<long>(entradas.size()))) return Listado::kFin;
  // The server's times, where it gives them, for the files and the directories made below.
  std::map<std::string, std::int64_t> tiempos;
  for (const brondel::Entrada& e : entradas) {
    if (!e.conAtributos) continue;
    if (e.directorio)
      tiemposDirs_.emplace_back(une(n->local, e.nombre), e.tiempoNs);
    else
      tiempos[e.nombre] = e.tiempoNs;
  }
  std::vector<std::string> nombres;
  depura(n->remoto, n->local, &entradas, &nombres, &n->subdirs);
  progreso_->agrega(static_cast<int>(nombres.size()));

  const std::string motivo = creaDirectorio(n->local);
  for (const std::string& nombre : nombres) {
    Trabajo t{une(n->remoto, nombre), une(n->local, nombre), motivo, !motivo.empty()};
    auto x = tiempos.find(nombre);
    if (x != tiempos.end()) {
      t.conTiempo = true;
      t.tiempoNs = x->second;
    }
    encola(t);
  }
  nombres = std::vector<std::string>();
  return alivia() ? Listado::kHecho : Listado::kFin;
}

// The tree below remoto into local, depth first: at any time only the subdirectories still
// to walk on the way down from the top are held. esDir false: remoto is not a directory
// that the server lists. false: the get cannot go on.
bool Sesion::recorre(const std::string& remoto, const std::string& local, bool* esDir) {
  // With several connections the tree's listings may come in one answer; the first one
  // then takes files only once they have all come (or are given up).
  if (pedido_.conexiones > 1) principal().empiezaArbol(remoto);
  struct Fin {
    Conexion& c;
    ~Fin() { c.finArbol(); }
  } fin{principal()};
  std::vector<Nivel> pila(1);
  pila[0].remoto = remoto;
  pila[0].local = local;
  Listado r = listaNivel(0, true, &pila[0]);
  *esDir = r != Listado::kNoEsDir;
  if (r == Listado::kFin) return false;
  if (r != Listado::kHecho) return true;
  while (!pila.empty()) {
    if (sinMemoria_ || interrumpido()) return false;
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
std::string Sesion::destinoDe(const std::string& r, std::string* cima) const {
  const std::string& o = pedido_.destino;
  const std::string nombre = nombreDe(r);
  if (o == "-") {
    cima->clear();
    return "-";
  }
  if (pedido_.remotos.size() > 1) return *cima = une(o, nombre.empty() ? "." : nombre);
  if (o.empty()) {
    *cima = nombre.empty() ? "." : nombre;
    return nombre;
  }
  *cima = o;
  const bool esCarpeta =
      Cdir_manager::esDirectorio(o.c_str()) || o.back() == '/' || o.back() == '\\';
  return esCarpeta ? une(o, nombre) : o;
}

bool Sesion::operando(const std::string& operando) {
  const std::string& o = pedido_.destino;
  const std::string r = rutaRemota(operando);
  const std::string nombre = nombreDe(r);
  std::string cima, motivo = motivoSalida_;
  const std::string destino = destinoDe(r, &cima);
  // -o with a trailing separator names a directory, made when missing.
  if (pedido_.remotos.size() == 1 && !o.empty() && (o.back() == '/' || o.back() == '\\') &&
      !Cdir_manager::esDirectorio(o.c_str()))
    motivo = creaDirectorio(o);
  // The operand's own time comes from its directory's listing (a tree's from there too).
  std::int64_t tiempo = 0;
  const bool conTiempo = destino != "-" && tiempoRemoto(r, pedido_.recursivo, &tiempo);
  if (pedido_.recursivo && destino != "-") {
    const std::size_t antes = tiemposDirs_.size();
    if (conTiempo) tiemposDirs_.emplace_back(cima, tiempo);   // set last: it is the top
    bool esDir = false;
    if (!recorre(r, cima, &esDir)) return false;
    if (esDir) return true;
    tiemposDirs_.resize(antes);
  }
  if (pedido_.recursivo) progreso_->agrega(1);
  Trabajo t{r, destino, motivo, !motivo.empty()};
  if (!pedido_.recursivo && nombre.empty() && destino != "-")
    t = Trabajo{r, ".", "the root is a directory: use -r to download it", false};
  std::int64_t deFichero = 0;
  if (!nombre.empty() && destino != "-" &&
      (pedido_.recursivo ? tiempoRemoto(r, false, &deFichero) : conTiempo)) {
    t.conTiempo = true;
    t.tiempoNs = pedido_.recursivo ? deFichero : tiempo;
  }
  encola(t);
  return true;
}

bool Sesion::tiempoRemoto(const std::string& r, bool directorio, std::int64_t* tiempo) {
  if (r.empty() || !principal().atributos()) return false;
  const std::size_t k = r.find_last_of("/\\");
  const std::string padre = k == std::string::npos ? "" : r.substr(0, k);
  const std::string nombre = k == std::string::npos ? r : r.substr(k + 1);
  if (!tiemposPadre_.listado || tiemposPadre_.padre != padre) {
    tiemposPadre_.listado = true;
    tiemposPadre_.padre = padre;
    tiemposPadre_.tiempos.clear();
    std::vector<brondel::Entrada> entradas;
    if (!principal().lista(padre, &entradas)) return false;   // only the time is not known
    for (const brondel::Entrada& e : entradas)
      if (e.conAtributos) tiemposPadre_.tiempos[(e.directorio ? "/" : "") + e.nombre] = e.tiempoNs;
  }
  auto x = tiemposPadre_.tiempos.find((directorio ? "/" : "") + nombre);
  if (x == tiemposPadre_.tiempos.end()) return false;
  *tiempo = x->second;
  return true;
}

void Sesion::encola(const Trabajo& t) {
  {
    std::lock_guard<std::mutex> l(reparto_->m);
    reparto_->pendientes.emplace_back(vistos_++, t);
  }
  reparto_->cv.notify_one();
  sumaObreros();
}

// One more connection while there are files for it, up to -j. A thread that cannot be
// started (no memory for its stack) leaves the files to the connections there are.
void Sesion::sumaObreros() {
  // While the first connection takes a tree's listings, the files are all for the others.
  const int ocupada = principal().enArbol() ? 1 : 0;
  const std::size_t quiere =
      static_cast<std::size_t>(std::max(1, std::min(pedido_.conexiones, vistos_ + ocupada)));
  while (conexiones_.size() < quiere && conexiones_.size() == hilos_.size() + 1) {
    const int k = static_cast<int>(conexiones_.size());
    conexiones_.emplace_back(new Conexion(
        pedido_, clave_, [this](const std::string& t) { error(t); }, k + 1));
    Conexion* c = conexiones_.back().get();
    c->usaParciales(&viejos_);
    c->sigue(progreso_->oyente(k));
    {
      std::lock_guard<std::mutex> l(reparto_->m);
      ++reparto_->vivos;
    }
    try {
      hilos_.emplace_back([this, k, c] { trabaja(k, c); });
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> l(reparto_->m);
      --reparto_->vivos;
      conexiones_.pop_back();
      return;
    }
  }
}

// Taken on its own: standard output, a file that planning failed, a partial file (continued
// with -c, else said to start over), a destination that --no-clobber keeps.
bool Sesion::suelto(const Trabajo& t) const {
  return t.local == "-" || !t.error.empty() || t.sigue || viejos_.hay(t.local) ||
         (pedido_.noClobber && Cb_file::ocupado(t.local.c_str()));
}

// The next files for connection c out of the queue, with its lock held: a batch where the
// server grants batches (the connection's share of what is left, at most a batch's
// limit), one otherwise; none once Ctrl+C was pressed.
std::vector<std::pair<int, Trabajo>> Sesion::toma(Conexion& c) {
  Reparto& r = *reparto_;
  std::vector<std::pair<int, Trabajo>> tomados;
  if (interrumpido()) return tomados;
  std::size_t cuantos = 1;
  if (c.porLotes()) {
    const std::size_t obreros = static_cast<std::size_t>(r.vivos + 1);
    cuantos =
        std::max<std::size_t>(1, std::min<std::size_t>(kMaxLote, r.pendientes.size() / obreros));
  }
  while (tomados.size() < cuantos && !r.pendientes.empty()) {
    const bool solo = suelto(r.pendientes.front().second);
    if (solo && !tomados.empty()) break;
    tomados.push_back(std::move(r.pendientes.front()));
    r.pendientes.pop_front();
    if (solo) break;
  }
  return tomados;
}

// The first connection takes files until the queue holds no more than hasta. When it can no
// longer be made, it waits for the others to take what is over; false when none is left to
// take it.
bool Sesion::vacia(std::size_t hasta) {
  Reparto& r = *reparto_;
  for (;;) {
    std::vector<std::pair<int, Trabajo>> tomados;
    {
      std::lock_guard<std::mutex> l(r.m);
      if (r.pendientes.size() <= hasta) return true;
      tomados = toma(principal());
    }
    if (tomados.empty()) return false;   // Ctrl+C
    if (ficheros(0, principal(), &tomados)) continue;
    std::unique_lock<std::mutex> l(r.m);
    r.cv.wait(l, [&r, hasta] { return r.pendientes.size() <= hasta || r.vivos == 0; });
    return r.pendientes.size() <= hasta;
  }
}

// After a listing: the walk lists on while other connections take the queue's files (over a
// link with latency each listing is a round trip they need not wait for); the first
// connection takes files itself when the queue is over its bound, or all of them when it is
// the only connection left.
bool Sesion::alivia() {
  Reparto& r = *reparto_;
  bool solo;
  {
    std::unique_lock<std::mutex> l(r.m);
    solo = r.vivos == 0;
    if (principal().enArbol()) {
      // Its connection is taken by the tree's listings: the others take the files, and
      // while too many wait the listings wait too.
      while (!solo && r.pendientes.size() > kEnCola && !interrumpido()) {
        r.cv.wait_for(l, std::chrono::milliseconds(100));
        solo = r.vivos == 0;
      }
      if (r.pendientes.size() <= (solo ? 0 : kEnCola)) return true;
      l.unlock();
      principal().dejaArbol();   // no other connection is left to take them
    }
  }
  return vacia(solo ? 0 : kEnCola);
}

void Sesion::termina() {
  {
    std::lock_guard<std::mutex> l(reparto_->m);
    reparto_->fin = true;
  }
  reparto_->cv.notify_all();
}

// Connection k (the server may not take it: it then just leaves its share to the others)
// takes the next files while there are some or some may still come.
void Sesion::trabaja(int k, Conexion* c) {
  Reparto& r = *reparto_;
  try {
    if (c->abre(true) == kSalidaBien) {
      for (;;) {
        std::vector<std::pair<int, Trabajo>> tomados;
        {
          std::unique_lock<std::mutex> l(r.m);
          r.cv.wait(l, [&r] { return !r.pendientes.empty() || r.fin || interrumpido(); });
          if (r.pendientes.empty()) break;
          tomados = toma(*c);
        }
        if (tomados.empty()) break;   // Ctrl+C
        r.cv.notify_all();
        if (!ficheros(k, *c, &tomados)) break;
      }
    }
  } catch (const std::bad_alloc&) {
    if (!sinMemoria_.exchange(true)) error("out of memory; stopped");
  }
  {
    std::lock_guard<std::mutex> l(r.m);
    --r.vivos;
  }
  r.cv.notify_all();
}

// The files taken, on connection k: one on its own, several as a batch. The files for which
// no connection could be made are put back, in their order, and false.
bool Sesion::ficheros(int k, Conexion& c, std::vector<std::pair<int, Trabajo>>* tomados) {
  std::vector<std::pair<int, Trabajo>> devueltos;
  if (tomados->size() == 1) {
    const std::pair<int, Trabajo>& p = tomados->front();
    progreso_->fichero(k, p.first, p.second.remoto);
    const Hecho h = c.trae(p.second);
    if (!anota(k, p.first, p.second, h)) devueltos.push_back(p);
    if (!devueltos.empty()) {
      devueltos.back().second.sigue = h.parcialGuardado;
      devueltos.back().second.parcial = h.parcial;
    }
  } else {
    std::vector<const Trabajo*> ts;
    for (const auto& p : *tomados) ts.push_back(&p.second);
    c.lote(
        ts, [&](std::size_t j) { progreso_->fichero(k, (*tomados)[j].first, ts[j]->remoto); },
        [&](std::size_t j, const Hecho& h) {
          if (anota(k, (*tomados)[j].first, *ts[j], h)) return;
          devueltos.push_back((*tomados)[j]);
          devueltos.back().second.sigue = h.parcialGuardado;
          devueltos.back().second.parcial = h.parcial;
        });
  }
  if (devueltos.empty()) return true;
  {
    std::lock_guard<std::mutex> l(reparto_->m);
    reparto_->pendientes.insert(reparto_->pendientes.begin(), devueltos.begin(), devueltos.end());
  }
  reparto_->cv.notify_all();
  return false;
}

// The file's JSON line on standard output, when asked for.
void Sesion::anotaJson(int i, const Trabajo& t, const Hecho& h) {
  if (!pedido_.json) return;
  std::string l = "{\"path\":" + json(t.remoto) + ",\"destination\":" + json(t.local) +
                  ",\"bytes\":" + std::to_string(h.bytes) +
                  ",\"milliseconds\":" + std::to_string(h.ms) +
                  ",\"retries\":" + std::to_string(h.reintentos) +
                  ",\"resumed_from\":" + std::to_string(h.desde) + ",\"result\":" +
                  json(h.saltado ? "skipped"
                       : h.ok    ? "ok"
                                 : "error");
  if (!h.ok)
    l += ",\"kind\":" + json(*h.tipo ? h.tipo : "incomplete") + ",\"error\":" + json(h.motivo);
  jsonEnEspera_[i] = l + "}";
  while (!jsonEnEspera_.empty() && jsonEnEspera_.begin()->first == jsonSiguiente_) {
    escribeJson(jsonEnEspera_.begin()->second);
    jsonEnEspera_.erase(jsonEnEspera_.begin());
    ++jsonSiguiente_;
  }
}

void Sesion::noTraido(const Trabajo& t, const char* tipo, const std::string& motivo) {
  Hecho h;
  h.tipo = tipo;
  h.motivo = motivo;
  anotaJson(vistos_++, t, h);
}

void Sesion::vaciaJson() {
  for (const auto& x : jsonEnEspera_) escribeJson(x.second);
  jsonEnEspera_.clear();
}

// What became of file i, fetched by connection k: counted, told, its JSON line. false: no
// connection could be made for it, and it is to go back for another connection.
bool Sesion::anota(int k, int i, const Trabajo& t, const Hecho& h) {
  if (h.sinConexion) return false;
  progreso_->terminaFichero(k, h.bytes);
  // The server's time on the file now in place, as rsync -t and wget keep it.
  C_error e;
  const bool sinTiempo = h.ok && !h.saltado && t.conTiempo && t.local != "-" &&
                         !Cdir_manager::poneTiempo(t.local.c_str(), t.tiempoNs, &e);
  std::lock_guard<std::mutex> l(m_);
  if (sinTiempo)
    error("cannot set the modification time of " + comillas(t.local) + ": " + e.texto());
  if (h.parcialGuardado) {
    ++parciales_;
    bytesGuardados_ += Conexion::bytesDelParcial(h.parcial);
  }
  if (h.saltado) {
    ++cuenta_.saltados;
  } else if (h.ok) {
    ++cuenta_.bien;
  } else {
    ++cuenta_.mal;
    cuenta_.local = h.local;
    if (h.interrumpido)
      interrumpido_ = true;
    else
      error(h.motivo);
  }
  anotaJson(i, t, h);
  return true;
}

// A JSON line on standard output, the progress line cleared first on the same terminal.
void Sesion::escribeJson(const std::string& linea) {
  if (progreso_)
    progreso_->salida(linea);
  else
    lineaSalida(linea);
}

// 0 when everything was fetched; Ctrl+C before anything else; one file named on its own
// fails with its own kind of failure, as does a get that ran out of memory; anything else
// is a download failure.
int Sesion::codigoSalida() const {
  if (interrumpido_) return kSalidaInterrumpido;
  if (sinMemoria_) return kSalidaLocal;
  if (sinServidor_) return kSalidaConexion;
  if (cortado_) return kSalidaDescarga;
  if (cuenta_.mal == 0 && fallosPlan_ == 0) return kSalidaBien;
  bool unico = cuenta_.bien + cuenta_.mal == 1 && pedido_.remotos.size() == 1 && fallosPlan_ == 0;
  return unico && cuenta_.local ? kSalidaLocal : kSalidaDescarga;
}

// Several sources go side by side into one directory (-o, or the current one), each under
// its own name: two with one name would take one destination, and so would a tree of the
// root (it holds every name) beside anything else. Why, or "" when each has its own.
std::string Sesion::dosParaUno() const {
  const std::vector<std::string>& ops = pedido_.remotos;
  if (ops.size() < 2 || pedido_.destino == "-") return "";
  std::map<std::string, const std::string*> vistos;   // name in the directory -> operand
  const std::string* raiz = nullptr;                  // a tree of the root (-r)
  for (const std::string& op : ops) {
    const std::string n = nombreDe(rutaRemota(op));
    if (n.empty() || n == ".") {
      if (!pedido_.recursivo) continue;   // not a destination: it fails on its own
      if (raiz)
        return "two sources for one destination: " + comillas(*raiz) + " and " + comillas(op) +
               " both go to " + comillas(pedido_.destino.empty() ? "." : pedido_.destino);
      raiz = &op;
      continue;
    }
    auto x = vistos.emplace(n, &op);
    if (!x.second)
      return "two sources for one destination: " + comillas(*x.first->second) + " and " +
             comillas(op) + " both go to " + comillas(une(pedido_.destino, n));
  }
  if (raiz && !vistos.empty())
    return "two sources for one destination: " + comillas(*vistos.begin()->second) + " goes to " +
           comillas(une(pedido_.destino, vistos.begin()->first)) + ", which the tree of " +
           comillas(*raiz) + " takes in too";
  return "";
}

// Deepest first (a directory's own time is not touched by setting its children's); a
// directory that was not made, or is no longer there, is passed over.
void Sesion::poneTiempos() {
  for (auto i = tiemposDirs_.rbegin(); i != tiemposDirs_.rend(); ++i)
    if (Cdir_manager::esDirectorio(i->first.c_str()))
      Cdir_manager::poneTiempo(i->first.c_str(), i->second, nullptr);
  tiemposDirs_.clear();
}

namespace {

// The kind of a first connection and login that failed with exit code r.
const char* tipoApertura(int r, brondel::Fallo f) {
  if (r == kSalidaPresentacion && f == brondel::Fallo::kRechazado) return "login";
  if (f == brondel::Fallo::kConexion) return "connect";
  return *tipoFallo(f) ? tipoFallo(f) : "connect";
}

}   // namespace

int Sesion::get() {
  // Before anything is asked or fetched: one destination for each source.
  const std::string doble = dosParaUno();
  if (!doble.empty()) {
    error(doble + "; nothing fetched");
    return kSalidaDescarga;
  }
  // Several connections may fetch at once: each one's steps carry its number.
  if (pedido_.conexiones > 1) principal().numera(1);
  int r = principal().abre(false, true);
  if (r != kSalidaBien) {
    // Each operand is told as not fetched, in its order.
    for (const std::string& o : pedido_.remotos) {
      std::string cima;
      const std::string rr = rutaRemota(o);
      const std::string destino = destinoDe(rr, &cima);
      noTraido(Trabajo{rr, pedido_.recursivo && destino != "-" ? cima : destino, "", false},
               tipoApertura(r, principal().fallo()), avisoPrincipal_);
    }
    vaciaJson();
    return r;
  }
  // Named files are known from the start; the files of a tree as its listings come.
  return reparte(pedido_.recursivo ? 0 : static_cast<int>(pedido_.remotos.size()), true, [this] {
    // Several sources go into the -o directory, made first; the files below it fail with it.
    if (pedido_.remotos.size() > 1 && !pedido_.destino.empty())
      motivoSalida_ = creaDirectorio(pedido_.destino);
    for (; hechos_ < pedido_.remotos.size() && !cortado_ && !sinMemoria_ && !interrumpido();
         ++hechos_)
      if (!operando(pedido_.remotos[hechos_])) cortado_ = true;
  });
}

int Sesion::traeLista(const std::vector<Trabajo>& trabajos) {
  hechos_ = pedido_.remotos.size();   // the plan was made elsewhere: no operand is left
  return reparte(static_cast<int>(trabajos.size()), false, [this, &trabajos] {
    for (const Trabajo& t : trabajos) {
      if (sinMemoria_ || interrumpido()) break;
      encola(t);
    }
  });
}

// After the share-out: the files left in the queue and the operands not reached are
// counted as failed (with no connection, unless interrupted), each with its line.
void Sesion::cierraPendientes() {
  int quedan = static_cast<int>(reparto_->pendientes.size());
  if (interrumpido()) interrumpido_ = true;
  if (!interrumpido_ && quedan > 0) {
    error(std::to_string(quedan) + " file" + (quedan == 1 ? "" : "s") +
          " not fetched: no connection to the server");
    sinServidor_ = true;
    cuenta_.local = false;
  }
  cuenta_.mal += quedan;
  {
    // What was never fetched has its line too: the files left in the queue, then the
    // operands not reached.
    std::lock_guard<std::mutex> l(m_);
    const char* tipo = interrumpido_ ? "interrupted" : sinServidor_ ? "connect" : "stopped";
    const std::string motivo = interrumpido_  ? "interrupted"
                               : sinServidor_ ? "no connection to the server"
                                              : "not fetched: the get stopped before it";
    for (auto& p : reparto_->pendientes) {
      if (p.second.sigue) {
        ++parciales_;
        bytesGuardados_ += Conexion::bytesDelParcial(Conexion::parcialDe(p.second));
      }
      Hecho h;
      h.tipo = tipo;
      h.motivo = motivo;
      anotaJson(p.first, p.second, h);
    }
    for (std::size_t i = hechos_; i < pedido_.remotos.size(); ++i) {
      std::string cima;
      const std::string rr = rutaRemota(pedido_.remotos[i]);
      const std::string destino = destinoDe(rr, &cima);
      noTraido(Trabajo{rr, pedido_.recursivo && destino != "-" ? cima : destino, "", false}, tipo,
               motivo);
    }
  }
}

// The last line says how to go on where partial files were kept, or after Ctrl+C.
void Sesion::avisaParciales() {
  std::string guardados;
  if (parciales_ > 0)
    guardados = std::to_string(parciales_) + " partial file" + (parciales_ == 1 ? "" : "s") +
                " kept; run the same command with -c to continue";
  if (interrumpido_)
    error(guardados.empty() ? "interrupted; run the same command with -c to continue"
                            : "interrupted; " + guardados);
  else if (!guardados.empty())
    error(guardados);
}

int Sesion::reparte(int conocidos, bool resumen, const std::function<void()>& planifica) {
  // No progress line when the file itself goes to a terminal: the two would run together.
  bool activo = !pedido_.silencio && C_consola::esTerminal(C_consola::kError) &&
                !(pedido_.destino == "-" && C_consola::esTerminal(C_consola::kSalida));
  Progreso progreso(activo);
  progreso_ = &progreso;
  traza::desvia([&progreso](const std::string& l) { progreso.error(l); });
  principal().sigue(progreso.oyente(0));
  reparto_.reset(new Reparto);
  progreso.empieza(conocidos);

  try {
    planifica();
    if (!sinMemoria_) {
      termina();
      vacia();
    }
  } catch (const std::bad_alloc&) {
    if (!sinMemoria_.exchange(true)) error("out of memory; stopped");
  }
  if (sinMemoria_) {
    std::lock_guard<std::mutex> l(reparto_->m);
    reparto_->pendientes.clear();
  }
  termina();
  for (std::thread& h : hilos_) h.join();
  hilos_.clear();

  cierraPendientes();
  poneTiempos();
  vaciaJson();
  int reintentos = 0;
  for (const auto& x : conexiones_) reintentos += x->reintentos();
  if (resumen)
    progreso.resumen(cuenta_.bien, cuenta_.mal, reintentos, cuenta_.saltados, bytesGuardados_,
                     parciales_);
  avisaParciales();

  for (const auto& x : conexiones_) x->sigue(brondel::Progreso());
  traza::desvia(nullptr);
  progreso_ = nullptr;
  reparto_.reset();
  return codigoSalida();
}

int Sesion::ls() {
  const std::string dir = rutaRemota(pedido_.remotos.empty() ? "" : pedido_.remotos[0]);
  // With --json a failed listing is one object too: the directory, the kind, the message.
  auto fallida = [this, &dir](const char* tipo, const std::string& motivo) {
    if (pedido_.json)
      lineaSalida("{\"path\":" + json(dir) + ",\"result\":\"error\",\"kind\":" + json(tipo) +
                  ",\"error\":" + json(motivo) + "}");
  };
  int r = principal().abre(false, true);
  if (r != kSalidaBien) {
    fallida(tipoApertura(r, principal().fallo()), avisoPrincipal_);
    return r;
  }
  std::vector<brondel::Entrada> lista;
  const std::string d = comillas(dir.empty() ? "/" : dir);
  traza::paso("listing " + d);
  if (!principal().lista(dir, &lista)) {
    const brondel::Fallo f = principal().fallo();
    std::string motivo;
    if (principal().sinServidor())
      motivo = "no connection to the server to list " + d;
    else if (f == brondel::Fallo::kRechazado)
      motivo = "the server refused to list " + d + " (no such directory, or outside the root)";
    else if (f == brondel::Fallo::kArgumento)
      motivo = "remote path " + d + " is longer than 255 characters";
    else if (f == brondel::Fallo::kFueraDePaso)
      motivo = "the server's answer to the listing of " + d + " was malformed; connection closed";
    else
      motivo = "no answer from the server to the listing of " + d +
               (f == brondel::Fallo::kTiempoAgotado ? enPlazo(pedido_.esperaMs) : "");
    if (f != brondel::Fallo::kRechazado && f != brondel::Fallo::kArgumento) principal().perdida();
    error(motivo);
    fallida(principal().sinServidor() ? "connect" : tipoFallo(f), motivo);
    return principal().sinServidor() ? kSalidaConexion : kSalidaDescarga;
  }
  long ficheros = 0;
  for (const brondel::Entrada& e : lista)
    if (!e.directorio) ++ficheros;
  traza::paso("listed: " + std::to_string(ficheros) + " files, " +
              std::to_string(static_cast<long>(lista.size()) - ficheros) + " directories");
  std::sort(lista.begin(), lista.end(), [](const brondel::Entrada& a, const brondel::Entrada& b) {
    return a.nombre != b.nombre ? a.nombre < b.nombre : a.directorio && !b.directorio;
  });
  const bool largo = pedido_.largo && !lista.empty() && lista.front().conAtributos;
  if (pedido_.largo && !largo && !lista.empty())
    error("the server gives no sizes or times in its listings; names only");
  for (const std::string& l : lineasLs(lista, largo, pedido_.json)) lineaSalida(l);
  return kSalidaBien;
}
