// Path rules of the connection process: which request paths are refused.
#ifndef RUTAS_H
#define RUTAS_H

#include <cstddef>

#include "brondel_export.h"

// The part of a joined path that came from the request is refused when it begins with '\\'
// or '/', has ':' as its second character, or has a component (between '\\' or '/') of
// exactly "..". true = allowed.
BRONDEL_API bool rutaPermitida(const char* peticion);
// Extra rules where the file system rewrites names after the check (Windows): a component
// other than "." (the directory it stands in) that ends in '.' or ' ', a reserved device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, with or without extension or trailing
// spaces), or ':' anywhere. true = allowed.
BRONDEL_API bool rutaPermitidaWindows(const char* peticion);
// The rules of the platform in use: rutaPermitidaWindows where names are Windows names
// (kNombresWindows), rutaPermitida elsewhere. What requests and downloaded names must pass.
BRONDEL_API bool rutaPermitidaLocal(const char* peticion);

// A root directory the server may join requests to must be absolute: it begins with a
// separator (also a UNC name) or, where names are Windows names, with a drive letter, a
// colon and a separator.
BRONDEL_API bool rutaAbsoluta(const char* root);

// What the root a login found for its user is worth (preparaRaiz).
enum class RaizLogin {
  kValida,           // absolute, ends in a separator, and a request can be joined to it
  kVacia,            // empty: it would serve the server's working directory
  kNoAbsoluta,       // relative (rutaAbsoluta says no): the same, below the working directory
  kDemasiadoLarga,   // so long that the cut of a joined path (kLenPath) could fall inside
                     // it and name a sibling of the root
};
// Makes the root raiz (a buffer of tam bytes, NUL-terminated; kLenRoot for a login) ready
// for joining request paths to it: the platform's separator (kSeparadorRuta) is added when
// it ends in none and there is room, then the length is checked. Only kValida lets the login on; raiz is left as it
// was for kVacia and kNoAbsoluta.
BRONDEL_API RaizLogin preparaRaiz(char* raiz, std::size_t tam);

#endif
