#include "Progreso.h"

#include <algorithm>
#include <cstdio>

#include "C_consola.h"
#include "textos.h"

namespace {

// Time between two redraws: a few a second, so a terminal over a slow link keeps up and a
// batch of small files costs no time for them.
const int kEntreDibujosMs = 250;
const int kColumnasDefecto = 80;

}   // namespace

Progreso::Progreso(bool activo)
    : activo_(activo),
      inicio_(std::chrono::steady_clock::now()),
      ultimoDibujo_(inicio_),
      dibujado_(false),
      total_(0),
      terminados_(0),
      ultimo_(0),
      ultimoFin_(0),
      hechos_(0),
      anchoPrevio_(0) {}

Progreso::~Progreso() = default;

brondel::Progreso Progreso::oyente(int obrero) {
  {
    std::lock_guard<std::mutex> l(m_);
    enCurso(obrero);
  }
  return [this, obrero](std::int64_t bytes, std::int64_t tam) {
    double porcentaje =
        tam > 0 ? 100.0 * static_cast<double>(bytes) / static_cast<double>(tam) : -1;
    estado(obrero, porcentaje, true, bytes, tam);
    return true;
  };
}

Progreso::EnCurso& Progreso::enCurso(int obrero) {
  std::size_t i = static_cast<std::size_t>(obrero < 0 ? 0 : obrero);
  if (enCurso_.size() <= i) enCurso_.resize(i + 1);
  return enCurso_[i];
}

double Progreso::segundos() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio_).count();
}

void Progreso::empieza(int ficheros) {
  std::lock_guard<std::mutex> l(m_);
  total_ = ficheros;
  terminados_ = 0;
  inicio_ = std::chrono::steady_clock::now();
}

void Progreso::agrega(int ficheros) {
  std::lock_guard<std::mutex> l(m_);
  total_ += ficheros;
}

void Progreso::fichero(int obrero, int indice, const std::string& nombre) {
  std::lock_guard<std::mutex> l(m_);
  EnCurso& e = enCurso(obrero);
  e = EnCurso();
  e.indice = indice;
  e.nombre = visible(nombre);   // a server's name reaches the terminal as text only;
  // until its stream starts the client reports the previous file's counts
  ultimo_ = obrero;
  dibuja(!dibujado_);   // the first file is shown at once
}

void Progreso::terminaFichero(int obrero, std::int64_t bytes) {
  std::lock_guard<std::mutex> l(m_);
  hechos_ += bytes > 0 ? bytes : 0;
  ++terminados_;
  ultimoFin_ = obrero;
  EnCurso& e = enCurso(obrero);
  e.porcentaje = 100;
  e.enMarcha = false;
  e.bytes = 0;
  dibuja(terminados_ == total_);   // the last one always, so the line ends at 100%
}

void Progreso::estado(int obrero, double porcentaje, bool enMarcha, std::int64_t bytes,
                      std::int64_t tam) {
  std::lock_guard<std::mutex> l(m_);
  EnCurso& e = enCurso(obrero);
  if (porcentaje >= 0) e.porcentaje = porcentaje;
  if (enMarcha) e.enMarcha = true;
  if (e.enMarcha) {
    e.bytes = bytes;
    e.tam = tam;
  }
  dibuja(false);
}

// The files in flight, in their order; between two files, the one that ended last. *bytes:
// what the files in flight have; *totalBytes and *conocidos: the bytes and the number of the
// files done and of those whose size is known.
std::vector<const Progreso::EnCurso*> Progreso::enVuelo(std::int64_t* bytes,
                                                        std::int64_t* totalBytes, int* conocidos) {
  std::vector<const EnCurso*> vuelo;
  *bytes = 0;
  *totalBytes = hechos_;
  *conocidos = terminados_;
  for (const EnCurso& x : enCurso_) {
    if (x.indice < 0 || (x.porcentaje >= 100 && !x.enMarcha)) continue;
    vuelo.push_back(&x);
    if (x.enMarcha) *bytes += x.bytes;
    if (x.enMarcha && x.tam >= 0) {
      *totalBytes += x.tam;
      ++*conocidos;
    }
  }
  std::sort(vuelo.begin(), vuelo.end(),
            [](const EnCurso* a, const EnCurso* b) { return a->indice < b->indice; });
  if (vuelo.empty()) vuelo.push_back(&enCurso(ultimoFin_));
  return vuelo;
}

// The overall figure in bytes, with the time left, only where every size is known (todos;
// each arrives with its file's stream); until then the files done and to do, and the bytes.
// van: the bytes of all the files so far.
std::string Progreso::lineaTotal(bool todos, std::int64_t van, std::int64_t totalBytes,
                                 double velocidad) const {
  if (!todos)
    return "  all: " + std::to_string(terminados_) + " of " + std::to_string(total_) + " files, " +
           bytesLegibles(van);
  char buf[32];
  std::snprintf(buf, sizeof buf, "  all %3.0f%%",
                100.0 * static_cast<double>(van) / static_cast<double>(totalBytes));
  std::string l = buf;
  if (totalBytes > van && velocidad > 0)
    l += "  " +
         tiempoLegible(
             static_cast<std::int64_t>(static_cast<double>(totalBytes - van) / velocidad)) +
         " left";
  return l;
}

void Progreso::dibuja(bool siempre) {
  if (!activo_) return;
  auto ahora = std::chrono::steady_clock::now();
  if (!siempre && ahora - ultimoDibujo_ < std::chrono::milliseconds(kEntreDibujosMs)) return;
  ultimoDibujo_ = ahora;
  dibujado_ = true;

  std::int64_t enVueloBytes = 0;
  std::int64_t totalBytes = 0;   // of the files done and those whose size is known
  int conocidos = 0;             // files whose size is known
  const std::vector<const EnCurso*> vuelo = enVuelo(&enVueloBytes, &totalBytes, &conocidos);
  double t = segundos();
  double velocidad = t > 0 ? static_cast<double>(hechos_ + enVueloBytes) / t : 0;
  std::string l;
  for (const EnCurso* x : vuelo) {
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3.0f%%", x->porcentaje);
    if (!l.empty()) l += ", ";
    if (total_ > 1) l += "[" + std::to_string(x->indice + 1) + "/" + std::to_string(total_) + "] ";
    l += x->nombre + "  " + pct;
  }
  const EnCurso& e = *vuelo.front();
  if (vuelo.size() == 1 && e.enMarcha && e.tam >= 0)
    l += "  " + bytesLegibles(e.bytes) + " of " + bytesLegibles(e.tam);
  l += "  " + bytesLegibles(static_cast<std::int64_t>(velocidad)) + "/s";
  // The time left of the one file in flight, unless the whole batch's is told below.
  const bool todos = total_ > 1 && conocidos == total_ && totalBytes > 0;
  if (!todos && vuelo.size() == 1 && e.enMarcha && e.tam > e.bytes && velocidad > 0)
    l +=
        "  " +
        tiempoLegible(static_cast<std::int64_t>(static_cast<double>(e.tam - e.bytes) / velocidad)) +
        " left";
  if (total_ > 1) l += lineaTotal(todos, hechos_ + enVueloBytes, totalBytes, velocidad);
  escribe(l, false);
}

// "\r", the line cut to the terminal's width (a wrapped line would not be redrawn in
// place), and spaces over what the previous line left.
void Progreso::escribe(const std::string& linea, bool fin) {
  int columnas = C_consola::columnas();
  std::size_t ancho = static_cast<std::size_t>((columnas > 1 ? columnas : kColumnasDefecto) - 1);
  std::string l = linea.size() > ancho ? linea.substr(0, ancho) : linea;
  std::string salida = "\r" + l;
  if (anchoPrevio_ > l.size()) salida += std::string(anchoPrevio_ - l.size(), ' ');
  if (fin) {
    salida += "\n";
    anchoPrevio_ = 0;
  } else {
    anchoPrevio_ = l.size();
  }
  C_consola::escribeError(salida.data(), salida.size());
}

void Progreso::error(const std::string& texto) {
  std::lock_guard<std::mutex> g(m_);
  std::string l = "brondel: " + texto;
  if (activo_ && anchoPrevio_ > 0) {
    // Over the progress line, which the next redraw puts back below.
    std::string salida = "\r" + l;
    if (anchoPrevio_ > l.size()) salida += std::string(anchoPrevio_ - l.size(), ' ');
    salida += "\n";
    anchoPrevio_ = 0;
    C_consola::escribeError(salida.data(), salida.size());
    return;
  }
  l += "\n";
  C_consola::escribeError(l.data(), l.size());
}

void Progreso::salida(const std::string& linea) {
  std::lock_guard<std::mutex> g(m_);
  if (activo_ && anchoPrevio_ > 0) {
    std::string borra = "\r" + std::string(anchoPrevio_, ' ') + "\r";
    C_consola::escribeError(borra.data(), borra.size());
    anchoPrevio_ = 0;
  }
  std::string l = linea + "\n";
  std::fputs(l.c_str(), stdout);
  std::fflush(stdout);
}

void Progreso::resumen(int bien, int mal, int reintentos, int saltados, std::int64_t guardados,
                       int parciales) {
  std::lock_guard<std::mutex> g(m_);
  if (!activo_) return;
  double t = segundos();
  char buf[160];
  std::snprintf(
      buf, sizeof buf, "%d file%s, %s in %.1f s (%s/s)", bien, bien == 1 ? "" : "s",
      bytesLegibles(hechos_).c_str(), t,
      bytesLegibles(t > 0 ? static_cast<std::int64_t>(static_cast<double>(hechos_) / t) : hechos_)
          .c_str());
  std::string l = buf;
  if (saltados > 0) l += ", " + std::to_string(saltados) + " skipped (existing)";
  if (mal > 0) l += ", " + std::to_string(mal) + " failed";
  if (reintentos > 0)
    l += ", " + std::to_string(reintentos) + (reintentos == 1 ? " retry" : " retries");
  if (parciales > 0)
    l += ", " + bytesLegibles(guardados) + " kept in " + std::to_string(parciales) +
         " partial file" + (parciales == 1 ? "" : "s");
  escribe(l, true);
}
