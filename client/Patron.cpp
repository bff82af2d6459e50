#include "Patron.h"

#include <algorithm>

// "**/" becomes three pieces: the mark of an optional group, "**", then "/": the group
// "(anything/)" may be taken or skipped.
Patron::Patron(const std::string& texto, Forma forma) {
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    if (c == '*') {
      std::size_t fin = i;
      while (fin + 1 < texto.size() && texto[fin + 1] == '*') ++fin;
      const bool doble = forma == kNombre || fin > i;
      if (forma == kRuta && fin > i && fin + 1 < texto.size() && texto[fin + 1] == '/') {
        piezas_.push_back(Pieza{kDirectorios, 0});
        piezas_.push_back(Pieza{kDobleEstrella, 0});
        piezas_.push_back(Pieza{kLiteral, '/'});
        i = fin + 1;
        continue;
      }
      i = fin;
      const Tipo t = doble ? kDobleEstrella : kEstrella;
      if (piezas_.empty() || piezas_.back().tipo != t) piezas_.push_back(Pieza{t, 0});
    } else if (c == '?') {
      piezas_.push_back(Pieza{kUno, forma == kNombre ? '\1' : '\0'});
    } else {
      piezas_.push_back(Pieza{kLiteral, c});
    }
  }
}

// Positions reached without reading: past a star (it may match nothing), past or into an
// optional group. Every such step goes forward, so one pass in order reaches them all.
void Patron::cierra(std::vector<char>* e) const {
  for (std::size_t i = 0; i < piezas_.size(); ++i) {
    if (!(*e)[i]) continue;
    const Tipo t = piezas_[i].tipo;
    if (t == kEstrella || t == kDobleEstrella) (*e)[i + 1] = 1;
    if (t == kDirectorios) {
      (*e)[i + 1] = 1;
      (*e)[i + 3] = 1;
    }
  }
}

bool Patron::coincide(const std::string& texto) const {
  const std::size_t n = piezas_.size();
  std::vector<char> e(n + 1, 0), siguiente(n + 1, 0);
  e[0] = 1;
  cierra(&e);
  for (const char c : texto) {
    std::fill(siguiente.begin(), siguiente.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (!e[i]) continue;
      const Pieza& p = piezas_[i];
      switch (p.tipo) {
        case kLiteral:
          if (c == p.c) siguiente[i + 1] = 1;
          break;
        case kUno:   // p.c set: any character; otherwise any but '/'
          if (p.c || c != '/') siguiente[i + 1] = 1;
          break;
        case kEstrella:
          if (c != '/') siguiente[i] = 1;
          break;
        case kDobleEstrella:
          siguiente[i] = 1;
          break;
        case kDirectorios:   // a mark only: nothing is read at it
          break;
      }
    }
    cierra(&siguiente);
    if (std::find(siguiente.begin(), siguiente.end(), 1) == siguiente.end()) return false;
    e.swap(siguiente);
  }
  return e[n] != 0;
}

void Filtro::agrega(bool incluye, const std::string& patron) {
  std::string p = patron;
  const bool soloDirectorios = !p.empty() && p.back() == '/';
  while (!p.empty() && p.back() == '/') p.pop_back();
  const bool completa = p.find('/') != std::string::npos;
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  reglas_.push_back(Regla{incluye, soloDirectorios, completa, Patron(p, Patron::kRuta)});
}

bool Filtro::excluye(const std::string& ruta, bool directorio) const {
  const std::size_t barra = ruta.rfind('/');
  const std::string ultimo = barra == std::string::npos ? ruta : ruta.substr(barra + 1);
  for (const Regla& r : reglas_) {
    if (r.soloDirectorios && !directorio) continue;
    if (r.patron.coincide(r.completa ? ruta : ultimo)) return !r.incluye;
  }
  return false;
}
