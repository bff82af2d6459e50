// POSIX side: what its files share beyond the platform interface. Internal to Mardek.
#ifndef MARDEK_PLATAFORMA_POSIX_H
#define MARDEK_PLATAFORMA_POSIX_H

#include <atomic>
#include <string>

namespace plat {

// A path in the wire's syntax as the POSIX calls take it: '\\' separates components too
// (sistema.cpp).
std::string rutaLocal(const char* path);
// Opens ruta below the directory raiz, never leaving it through a link or "..": with flags
// O_DIRECTORY a directory, otherwise a regular file for reading (non-blocking). -1 with
// errno set, EXDEV when the way leads out of raiz (ficheros.cpp).
int abreBajo(const char* raiz, const char* ruta, int flags);
// Set once protegeSalida has made the process ignore SIGPIPE (consola.cpp): a send that
// cannot say MSG_NOSIGNAL (sendfile) then needs no guard of its own (red.cpp).
extern std::atomic<bool> sigpipeIgnorado;

}   // namespace plat

#endif
