#ifndef C_RED_H
#define C_RED_H

#include "mardek_export.h"

const int kPuertoMax = 65535;   // highest TCP port

// The process's socket layer.
class MARDEK_API C_red {
public:
  // Makes the socket layer ready, once per process (later calls return the first result).
  // Must have succeeded before the first socket is created.
  static bool inicia();
};

#endif
