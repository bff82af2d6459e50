// Neutral platform types of the support layer. This header and the export headers are the
// only places outside support/posix and support/win32 that know which platform they are on.
#ifndef MARDEK_PORT_H
#define MARDEK_PORT_H

#include <cstdint>

#if defined(_WIN32)
typedef std::uintptr_t mk_sock_t;   // SOCKET
typedef void* mk_file_t;            // HANDLE
#else
typedef int mk_sock_t;   // file descriptor
typedef int mk_file_t;   // file descriptor
#endif

// Whether file names are Windows names (rewritten by the system: trailing dots and spaces,
// device names, streams after a colon).
#if defined(_WIN32)
const bool kNombresWindows = true;
#else
const bool kNombresWindows = false;
#endif

// The separator the platform writes between path components (both are read everywhere).
#if defined(_WIN32)
const char kSeparadorRuta = '\\';
#else
const char kSeparadorRuta = '/';
#endif

// All-ones value: no socket / closed file, as INVALID_SOCKET and INVALID_HANDLE_VALUE.
#define MK_SOCK_INVALIDO ((mk_sock_t) ~(mk_sock_t)0)
#define MK_FILE_CERRADO ((mk_file_t)(std::intptr_t)-1)

// Stop flags are plain ints that one thread raises and another polls once per loop turn.
inline int leeFlag(const int* flag) { return flag ? __atomic_load_n(flag, __ATOMIC_ACQUIRE) : 0; }
inline void ponFlag(int* flag, int valor) {
  if (flag) __atomic_store_n(flag, valor, __ATOMIC_RELEASE);
}

#endif
