// Path rules of the connection process: which request paths are refused.
#ifndef RUTAS_H
#define RUTAS_H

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

#endif
