#include "Patron.h"

#include <vector>

namespace patron {

namespace {

enum class Tipo { kLetra, kUna, kEstrella, kDobleEstrella };

struct Pieza {
  Tipo tipo;
  char letra;
};

std::vector<Pieza> piezas(const std::string& p, char separador) {
  std::vector<Pieza> r;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '?') {
      r.push_back({Tipo::kUna, 0});
    } else if (p[i] != '*') {
      r.push_back({Tipo::kLetra, p[i]});
    } else {
      const bool doble = separador != '\0' && i + 1 < p.size() && p[i + 1] == '*';
      while (i + 1 < p.size() && p[i + 1] == '*') ++i;   // a run of stars is one
      r.push_back({doble ? Tipo::kDobleEstrella : Tipo::kEstrella, 0});
    }
  }
  return r;
}

// en[i]: the first i pieces can have taken the text read so far; closed over the stars,
// which may also take nothing.
void cierra(const std::vector<Pieza>& ps, std::vector<char>* en) {
  for (std::size_t i = 0; i < ps.size(); ++i)
    if ((*en)[i] && ps[i].tipo != Tipo::kLetra && ps[i].tipo != Tipo::kUna) (*en)[i + 1] = 1;
}

}   // namespace

bool encaja(const std::string& patron, const std::string& texto, char separador) {
  const std::vector<Pieza> ps = piezas(patron, separador);
  const std::size_t n = ps.size();
  std::vector<char> en(n + 1, 0), sig(n + 1, 0);
  en[0] = 1;
  cierra(ps, &en);
  for (char c : texto) {
    const bool sep = separador != '\0' && c == separador;
    bool alguno = false;
    for (std::size_t i = 0; i < n + 1; ++i) sig[i] = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!en[i]) continue;
      const Pieza& p = ps[i];
      switch (p.tipo) {
        case Tipo::kLetra:
          if (c == p.letra) sig[i + 1] = 1;
          break;
        case Tipo::kUna:
          if (!sep) sig[i + 1] = 1;
          break;
        case Tipo::kEstrella:
          if (!sep) sig[i] = 1;
          break;
        case Tipo::kDobleEstrella:
          sig[i] = 1;
          break;
      }
    }
    cierra(ps, &sig);
    for (std::size_t i = 0; i < n + 1 && !alguno; ++i) alguno = sig[i] != 0;
    if (!alguno) return false;
    en.swap(sig);
  }
  return en[n] != 0;
}

bool esPatron(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

}   // namespace patron
