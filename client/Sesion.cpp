#include "Sesion.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "C_consola.h"
#include "C_error.h"
#include "Cdir_manager.h"
#include "IdataTransfer.h"
#include "Progreso.h"
#include "StrArray.h"
#include "textos.h"
#include "Traza.h"

namespace {

void lineaSalida(const std::string& l) {
  std::fputs(l.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string comillas(const std::string& s) { return "'" + s + "'"; }

}   // namespace

// What is left to fetch; pendientes: indices into the get's files, in order.
struct Sesion::Reparto {
  std::mutex m;
  std::deque<int> pendientes;
};

Sesion::Sesion(const Pedido& pedido, const char* clave)
    : pedido_(pedido), progreso_(nullptr), fallosPlan_(0) {
  std::snprintf(clave_, sizeof clave_, "%s", clave ? clave : "");
  conexiones_.emplace_back(
      new Conexion(pedido_, clave_, [this](const std::string& t) { error(t); }));
}

Sesion::~Sesion() {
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

// The files of the remote tree below remoto, with their places below local, listing
// directory after directory (breadth first). esDir false: remoto is not a directory that
// the server lists (a file, or nothing; its download will tell). false: the connection is
// lost.
bool Sesion::arbol(const std::string& remoto, const std::string& local,
                   std::vector<std::string>* dirs, std::vector<Trabajo>* trabajos, bool* esDir) {
  *esDir = false;
  std::deque<std::pair<std::string, std::string>> pendientes{{remoto, local}};
  StrArray ficheros, subdirs;
  bool primero = true;
  while (!pendientes.empty()) {
    std::pair<std::string, std::string> d = pendientes.front();
    pendientes.pop_front();
    if (!principal().lista(d.first, &ficheros, &subdirs)) {
      int f = principal().cliente().getFallo();
      if (primero && f == BrondelClient::kFalloRechazo) return true;
      if (f == BrondelClient::kFalloRechazo || f == BrondelClient::kFalloArgumento) {
        error(f == BrondelClient::kFalloRechazo
                  ? "the server refused to list " + comillas(d.first)
                  : "remote path " + comillas(d.first) + " is longer than 255 characters");
        ++fallosPlan_;
        continue;
      }
      error("no answer from the server to the listing of " + comillas(d.first));
      principal().perdida();
      return false;
    }
    primero = false;
    *esDir = true;
    dirs->push_back(d.second);
    for (int i = 0; i < ficheros.count(); ++i) {
      std::string n = ficheros.get(i);
      if (!nombreSeguro(n)) {
        error("skipped a name that is not a plain file name: " + comillas(n));
        ++fallosPlan_;
        continue;
      }
      trabajos->push_back(Trabajo{une(d.first, n), une(d.second, n), "", false});
    }
    for (int i = 0; i < subdirs.count(); ++i) {
      std::string n = subdirs.get(i);
      if (!nombreSeguro(n)) {
        error("skipped a name that is not a plain directory name: " + comillas(n));
        ++fallosPlan_;
        continue;
      }
      pendientes.emplace_back(une(d.first, n), une(d.second, n));
    }
  }
  return true;
}

// Where every operand goes: -o names the file of one source, the directory of several
// (created), the top of one tree; without -o each goes by its name into the current
// directory.
bool Sesion::planea(std::vector<std::string>* dirs, std::vector<Trabajo>* trabajos) {
  const std::string& o = pedido_.destino;
  bool varios = pedido_.remotos.size() > 1;
  if (varios && !o.empty()) dirs->push_back(o);
  for (const std::string& operando : pedido_.remotos) {
    std::string r = rutaRemota(operando);
    std::string nombre = nombreDe(r);
    std::string fichero, cima;
    if (o == "-") {
      fichero = "-";
    } else if (varios) {
      fichero = cima = une(o, nombre.empty() ? "." : nombre);
    } else if (!o.empty()) {
      cima = o;
      bool hay = Cdir_manager::esDirectorio(o.c_str()) != 0;
      bool esCarpeta = hay || o.back() == '/' || o.back() == '\\';
      if (esCarpeta && !hay) dirs->push_back(o);   // a trailing separator: made when missing
      fichero = esCarpeta ? une(o, nombre) : o;
    } else {
      fichero = nombre;
      cima = nombre.empty() ? "." : nombre;
    }
    if (!pedido_.recursivo && nombre.empty() && fichero != "-") {
      trabajos->push_back(Trabajo{r, ".", "the root is a directory: use -r to download it", false});
      continue;
    }
    if (pedido_.recursivo && fichero != "-") {
      bool esDir = false;
      if (!arbol(r, cima, dirs, trabajos, &esDir)) return false;
      if (esDir) continue;
    }
    trabajos->push_back(Trabajo{r, fichero, "", false});
  }
  return true;
}

// Directories first, parents before children (as the listing found them), so empty ones
// are kept; the files below one that failed fail with it.
void Sesion::creaDirectorios(const std::vector<std::string>& dirs, std::vector<Trabajo>* trabajos) {
  std::vector<std::pair<std::string, std::string>> malos;
  for (const std::string& d : dirs) {
    C_error e;
    if (Cdir_manager::creaDirectorio(d.c_str(), &e)) continue;
    std::string motivo = "cannot create directory " + comillas(d) + ": " + e.texto();
    error(motivo);
    ++fallosPlan_;
    malos.emplace_back(d + "/", motivo);
  }
  for (Trabajo& t : *trabajos)
    for (const auto& m : malos)
      if (t.local.compare(0, m.first.size(), m.first) == 0) {
        t.error = m.second;
        t.errorLocal = true;
      }
}

// The file's JSON line on standard output, when asked for.
void Sesion::anotaJson(const Trabajo& t, const Hecho& h) {
  if (!pedido_.json) return;
  std::string l = "{\"path\":" + json(t.remoto) + ",\"destination\":" + json(t.local) +
                  ",\"bytes\":" + std::to_string(h.bytes) +
                  ",\"milliseconds\":" + std::to_string(h.ms) +
                  ",\"retries\":" + std::to_string(h.reintentos) + ",\"result\":" +
                  json(h.saltado ? "skipped"
                       : h.ok    ? "ok"
                                 : "error");
  if (!h.ok) l += ",\"error\":" + json(h.motivo);
  if (progreso_)
    progreso_->salida(l + "}");
  else
    lineaSalida(l + "}");
}

// Connection k (0: the one that planned, already logged in; the others log in first, and a
// connection that the server does not take just leaves its share to the others) takes the
// next file while there is one. A file for which no connection could be made is put back,
// and this connection stops.
void Sesion::trabaja(int k, const std::vector<Trabajo>& trabajos, Reparto* reparto,
                     Cuenta* cuenta) {
  Conexion& c = *conexiones_[static_cast<std::size_t>(k)];
  if (k > 0 && c.abre(true) != kSalidaBien) return;
  for (;;) {
    int i;
    {
      std::lock_guard<std::mutex> l(reparto->m);
      if (reparto->pendientes.empty()) return;
      i = reparto->pendientes.front();
      reparto->pendientes.pop_front();
    }
    const Trabajo& t = trabajos[static_cast<std::size_t>(i)];
    progreso_->fichero(k, i, t.remoto);
    Hecho h = c.trae(t);
    if (h.sinConexion) {
      std::lock_guard<std::mutex> l(reparto->m);
      reparto->pendientes.push_front(i);
      return;
    }
    progreso_->terminaFichero(k, h.bytes);
    std::lock_guard<std::mutex> l(m_);
    if (h.saltado) {
      ++cuenta->saltados;
    } else if (h.ok) {
      ++cuenta->bien;
    } else {
      ++cuenta->mal;
      cuenta->local = h.local;
      error(h.motivo);
    }
    anotaJson(t, h);
  }
}

// The files shared out over up to -j connections, each taking the next file when it is
// done with one; when no connection can be made any more, the files left are counted as
// failed.
Sesion::Cuenta Sesion::descargaTodos(const std::vector<Trabajo>& trabajos, Progreso* progreso) {
  Cuenta c;
  int n = static_cast<int>(trabajos.size());
  progreso->empieza(n);
  Reparto reparto;
  for (int i = 0; i < n; ++i) reparto.pendientes.push_back(i);
  int obreros = std::max(1, std::min(pedido_.conexiones, n));
  for (int k = 1; k < obreros; ++k) {
    conexiones_.emplace_back(
        new Conexion(pedido_, clave_, [this](const std::string& t) { error(t); }));
    conexiones_.back()->cliente().setLisener(progreso->oyente(k, &conexiones_.back()->cliente()));
  }
  std::vector<std::thread> hilos;
  for (int k = 1; k < obreros; ++k)
    hilos.emplace_back([this, k, &trabajos, &reparto, &c] { trabaja(k, trabajos, &reparto, &c); });
  trabaja(0, trabajos, &reparto, &c);
  for (std::thread& h : hilos) h.join();
  int quedan = static_cast<int>(reparto.pendientes.size());
  if (quedan > 0) {
    error(std::to_string(quedan) + " file" + (quedan == 1 ? "" : "s") +
          " not fetched: no connection to the server");
    c.mal += quedan;
    c.local = false;
  }
  int reintentos = 0;
  for (const auto& x : conexiones_) reintentos += x->reintentos();
  progreso->resumen(c.bien, c.mal, reintentos, c.saltados);
  return c;
}

// 0 when everything was fetched; one file named on its own fails with its own kind of
// failure; anything else is a download failure.
int Sesion::codigoSalida(bool planeado, const Cuenta& c, std::size_t trabajos) const {
  if (!planeado) return kSalidaDescarga;
  if (c.mal == 0 && fallosPlan_ == 0) return kSalidaBien;
  bool unico = trabajos == 1 && pedido_.remotos.size() == 1 && fallosPlan_ == 0 && c.mal == 1;
  return unico && c.local ? kSalidaLocal : kSalidaDescarga;
}

int Sesion::get() {
  int r = principal().abre();
  if (r != kSalidaBien) return r;
  // No progress line when the file itself goes to a terminal: the two would run together.
  bool activo = !pedido_.silencio && C_consola::esTerminal(C_consola::kError) &&
                !(pedido_.destino == "-" && C_consola::esTerminal(C_consola::kSalida));
  Progreso progreso(activo);
  progreso_ = &progreso;
  traza::desvia([&progreso](const std::string& l) { progreso.error(l); });
  principal().cliente().setLisener(progreso.oyente(0, &principal().cliente()));

  std::vector<std::string> dirs;
  std::vector<Trabajo> trabajos;
  bool planeado = planea(&dirs, &trabajos);
  creaDirectorios(dirs, &trabajos);
  Cuenta cuenta = descargaTodos(trabajos, &progreso);

  for (const auto& x : conexiones_) x->cliente().setLisener(nullptr);
  traza::desvia(nullptr);
  progreso_ = nullptr;
  return codigoSalida(planeado, cuenta, trabajos.size());
}

int Sesion::ls() {
  int r = principal().abre();
  if (r != kSalidaBien) return r;
  std::string dir = rutaRemota(pedido_.remotos.empty() ? "" : pedido_.remotos[0]);
  StrArray ficheros, subdirs;
  traza::paso("listing " + comillas(dir.empty() ? "/" : dir));
  if (!principal().lista(dir, &ficheros, &subdirs)) {
    int f = principal().cliente().getFallo();
    if (f == BrondelClient::kFalloRechazo)
      error("the server refused to list " + comillas(dir.empty() ? "/" : dir) +
            " (no such directory, or outside the root)");
    else if (f == BrondelClient::kFalloArgumento)
      error("remote path " + comillas(dir) + " is longer than 255 characters");
    else {
      error("no answer from the server to the listing of " + comillas(dir.empty() ? "/" : dir));
      principal().perdida();
    }
    return kSalidaDescarga;
  }
  traza::paso("listed: " + std::to_string(ficheros.count()) + " files, " +
              std::to_string(subdirs.count()) + " directories");
  std::vector<std::pair<std::string, bool>> entradas;
  for (int i = 0; i < ficheros.count(); ++i) entradas.emplace_back(ficheros.get(i), false);
  for (int i = 0; i < subdirs.count(); ++i) entradas.emplace_back(subdirs.get(i), true);
  std::sort(entradas.begin(), entradas.end());
  for (const auto& e : entradas) {
    if (pedido_.json)
      lineaSalida("{\"name\":" + json(e.first) +
                  ",\"type\":" + json(e.second ? "directory" : "file") + "}");
    else
      lineaSalida(e.second ? e.first + "/" : e.first);
  }
  return kSalidaBien;
}
