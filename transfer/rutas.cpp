/*
 * Checks request paths and prepares root directories by looking at characters alone, with no file
 * system access. The request checks share one component walker and differ in the test they hand
 * it; the Windows check runs the general one first and adds to it. Root preparation edits the
 * caller's buffer in place, so its result and the buffer belong together.
 */
#include "rutas.h"

#include "mardek_port.h"
#include "protocolo.h"

#include <cctype>
#include <cstring>

namespace {

bool esSeparador(char c) { return c == '\\' || c == '/'; }

// Calls f(component, length) for every component between separators; stops at false.
template <class F>
bool cadaComponente(const char* p, F f) {
  const char* ini = p;
  for (const char* c = p;; ++c) {
    // The terminator also closes a component, so "a//b" yields "a", an empty one and "b", and ""
    // yields one empty component.
    if (*c == '\0' || esSeparador(*c)) {
      if (!f(ini, static_cast<std::size_t>(c - ini))) return false;
      if (*c == '\0') return true;
      ini = c + 1;
    }
  }
}

// b must be in upper case, since only a is folded; a needs no terminator.
bool igualSinCaso(const char* a, std::size_t n, const char* b) {
  if (std::strlen(b) != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

bool esDispositivo(const char* c, std::size_t n) {
  // The name before the first dot, without trailing spaces, is what Windows matches.
  std::size_t base = 0;
  while (base < n && c[base] != '.') ++base;
  while (base > 0 && c[base - 1] == ' ') --base;
  static const char* const kNombres[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* nom : kNombres)
    if (igualSinCaso(c, base, nom)) return true;
  // "com1.txt" has base 4 and matches through '1'; "COM10" has base 5 and passes.
  if (base == 4 && (igualSinCaso(c, 3, "COM") || igualSinCaso(c, 3, "LPT")) && c[3] >= '1' &&
      c[3] <= '9')
    return true;
  return false;
}

}   // namespace

bool rutaPermitida(const char* peticion) {
  if (!peticion) return false;
  if (esSeparador(peticion[0])) return false;
  // Testing the first character keeps an empty request from being read past its terminator.
  if (peticion[0] != '\0' && peticion[1] == ':') return false;
  return cadaComponente(peticion, [](const char* c, std::size_t n) {
    return !(n == 2 && c[0] == '.' && c[1] == '.');
  });
}

bool rutaPermitidaWindows(const char* peticion) {
  if (!rutaPermitida(peticion)) return false;
  if (std::strchr(peticion, ':')) return false;
  return cadaComponente(peticion, [](const char* c, std::size_t n) {
    // "." names the directory it stands in and is left as it is; any other name that ends
    // in '.' or ' ' loses them ("a." would open "a").
    const bool punto = n == 1 && c[0] == '.';
    // n > 0 guards c[n - 1] against empty components.
    if (n > 0 && !punto && (c[n - 1] == '.' || c[n - 1] == ' ')) return false;
    return !esDispositivo(c, n);
  });
}

bool rutaPermitidaLocal(const char* peticion) {
  return kNombresWindows ? rutaPermitidaWindows(peticion) : rutaPermitida(peticion);
}

bool rutaAbsoluta(const char* root) {
  if (!root || !root[0]) return false;
  if (esSeparador(root[0])) return true;
  return kNombresWindows && std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':' &&
         esSeparador(root[2]);
}

RaizLogin preparaRaiz(char* raiz, std::size_t tam) {
  std::size_t lr = std::strlen(raiz);
  if (lr == 0) return RaizLogin::kVacia;
  if (!rutaAbsoluta(raiz)) return RaizLogin::kNoAbsoluta;
  if (!esSeparador(raiz[lr - 1]) && lr + 1 < tam) {
    raiz[lr++] = kSeparadorRuta;
    raiz[lr] = '\0';
  }
  // The longest valid root, 254 characters with its separator, leaves one character and the
  // terminator within kLenPath.
  if (lr >= static_cast<std::size_t>(kLenPath) - 1) return RaizLogin::kDemasiadoLarga;
  return RaizLogin::kValida;
}
