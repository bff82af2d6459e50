// POSIX side: what its files share beyond the platform interface. Internal to Mardek.
#ifndef MARDEK_PLATAFORMA_POSIX_H
#define MARDEK_PLATAFORMA_POSIX_H

#include <string>

namespace plat {

// A path in the wire's syntax as the POSIX calls take it: '\\' separates components too
// (sistema.cpp).
std::string rutaLocal(const char* path);

}  // namespace plat

#endif
