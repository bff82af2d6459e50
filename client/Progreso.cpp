#include "Progreso.h"

#include <cstdio>

#include "C_consola.h"
#include "textos.h"

namespace {

// Time between two redraws: a few a second, so a terminal over a slow link keeps up and a
// batch of small files costs no time for them.
const int kEntreDibujosMs = 250;
const int kColumnasDefecto = 80;

}   // namespace

Progreso::Progreso(bool activo, BrondelClient* cliente)
    : activo_(activo),
      cliente_(cliente),
      inicio_(std::chrono::steady_clock::now()),
      ultimoDibujo_(inicio_),
      dibujado_(false),
      total_(0),
      indice_(0),
      porcentaje_(0),
      enMarcha_(false),
      hechos_(0),
      anchoPrevio_(0) {}

double Progreso::segundos() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio_).count();
}

void Progreso::empieza(int ficheros) {
  total_ = ficheros;
  inicio_ = std::chrono::steady_clock::now();
}

void Progreso::fichero(int indice, const std::string& nombre) {
  indice_ = indice;
  nombre_ = nombre;
  porcentaje_ = 0;
  enMarcha_ = false;    // until then the client reports the previous file's counts
  dibuja(!dibujado_);   // the first file is shown at once
}

void Progreso::terminaFichero(std::int64_t bytes) {
  hechos_ += bytes > 0 ? bytes : 0;
  porcentaje_ = 100;
  enMarcha_ = false;
  dibuja(indice_ + 1 == total_);   // the last one always, so the line ends at 100%
}

// Both are called from the download's polling loop, which runs once the stream has started
// (setStatus(0) alone comes before).
void Progreso::setStatus(double porcentaje) {
  porcentaje_ = porcentaje;
  if (porcentaje > 0) enMarcha_ = true;
  dibuja(false);
}

bool Progreso::cancelTransfer() {
  enMarcha_ = true;
  dibuja(false);
  return false;
}

void Progreso::dibuja(bool siempre) {
  if (!activo_) return;
  auto ahora = std::chrono::steady_clock::now();
  if (!siempre && ahora - ultimoDibujo_ < std::chrono::milliseconds(kEntreDibujosMs)) return;
  ultimoDibujo_ = ahora;
  dibujado_ = true;

  std::int64_t bytes = enMarcha_ ? cliente_->getBytes() : 0;
  std::int64_t tam = enMarcha_ ? cliente_->getTamano() : -1;
  double t = segundos();
  double velocidad = t > 0 ? static_cast<double>(hechos_ + bytes) / t : 0;
  char pct[16];
  std::snprintf(pct, sizeof pct, "%3.0f%%", porcentaje_);
  std::string l;
  if (total_ > 1) l += "[" + std::to_string(indice_ + 1) + "/" + std::to_string(total_) + "] ";
  l += nombre_ + "  " + pct;
  if (enMarcha_ && tam >= 0) l += "  " + bytesLegibles(bytes) + " of " + bytesLegibles(tam);
  l += "  " + bytesLegibles(static_cast<std::int64_t>(velocidad)) + "/s";
  if (enMarcha_ && tam > bytes && velocidad > 0)
    l += "  " +
         tiempoLegible(static_cast<std::int64_t>(static_cast<double>(tam - bytes) / velocidad)) +
         " left";
  if (total_ > 1) {
    double todo = 100.0 * (indice_ + porcentaje_ / 100.0) / total_;
    char buf[32];
    std::snprintf(buf, sizeof buf, "  all %3.0f%%", todo);
    l += buf;
  }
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

void Progreso::resumen(int bien, int mal, int saltados) {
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
  escribe(l, true);
}
