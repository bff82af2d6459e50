#ifndef C_RED_H
#define C_RED_H

#include "mardek_export.h"
#include "mardek_port.h"

const int kPuertoMax = 65535;   // highest TCP port

// The process's socket layer.
class MARDEK_API C_red {
public:
  // Makes the socket layer ready, once per process (later calls return the first result).
  // Must have succeeded before the first socket is created.
  static bool inicia();
  // Waits up to esperaMs for the socket s (one another library made) to be readable
  // (escribir false) or writable; moves nothing. 1 ready, 0 not within the wait, -1 error.
  static int espera(mk_sock_t s, bool escribir, int esperaMs);
};

#endif
