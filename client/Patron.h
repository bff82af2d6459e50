// Shell glob patterns, matched in time linear in the text (for a given pattern): the pattern
// is read once into its pieces, and a text is run through them as a set of positions, never
// by backtracking, so no pattern and no name can make a match slow.
#ifndef BRONDEL_PATRON_H
#define BRONDEL_PATRON_H

#include <cstddef>
#include <string>
#include <vector>

class Patron {
public:
  // Forms of a pattern: kNombre, where '*' and '?' match any characters (a host name); kRuta,
  // where '*' and '?' never match '/', "**" matches across components, and "**/" also no
  // component at all ("**/x" matches "x" and "a/b/x").
  enum Forma { kNombre, kRuta };
  Patron(const std::string& texto, Forma forma);
  // Whether texto matches the whole pattern.
  bool coincide(const std::string& texto) const;

private:
  enum Tipo { kLiteral, kUno, kEstrella, kDobleEstrella, kDirectorios };
  struct Pieza {
    Tipo tipo;
    char c;
  };
  // The positions reached from those in e without reading a character (over stars).
  void cierra(std::vector<char>* e) const;
  std::vector<Pieza> piezas_;
};

// A mirror's filter: --exclude and --include rules in the order given, the first that matches
// a path deciding. A rule without '/' (but a trailing one) matches a path's last component
// anywhere in the tree; with one it matches the whole path below the top ("/" in front
// anchors it there too). A trailing '/' matches directories only.
class Filtro {
public:
  void agrega(bool incluye, const std::string& patron);
  bool vacio() const { return reglas_.empty(); }
  // Whether the path (relative, '/' between components) is left out.
  bool excluye(const std::string& ruta, bool directorio) const;

private:
  struct Regla {
    bool incluye;
    bool soloDirectorios;
    bool completa;   // matched against the whole path, not its last component
    Patron patron;
  };
  std::vector<Regla> reglas_;
};

#endif
