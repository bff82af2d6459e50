// Win32 side: what its files share beyond the platform interface. Internal to Mardek.
#ifndef MARDEK_PLATAFORMA_WIN32_H
#define MARDEK_PLATAFORMA_WIN32_H

#include <string>

namespace plat {

// UTF-8 path to the form the wide Win32 calls take: '/' becomes '\\', the path is made
// absolute, and a long path gets the "\\?\" prefix. false (last error set) when the text is
// not UTF-8 or cannot be resolved (sistema.cpp).
bool rutaLocal(const char* path, std::wstring* out);
// A resolved path in the device namespace ("\\.\NUL", "\\.\pipe\x", what "COM1" or
// "dir\CON.txt" resolve to), not a drive or share path written that way (sistema.cpp).
bool esDispositivo(const std::wstring& full);
// true when the open handle h lies below the directory raiz, comparing the final paths of
// both as the system resolves them (ficheros.cpp). HANDLE is void* (windows.h).
bool handleBajo(void* h, const char* raiz);

}   // namespace plat

#endif
