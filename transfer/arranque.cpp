// Start-up of the library: the socket layer is made ready when Brondel is loaded, before
// the program's entry runs and before any of its sockets can be created. A library that
// cannot talk to the network is of no use, so a failure ends the process with a message.
#include <cstdio>
#include <cstdlib>

#include "C_red.h"

namespace {

struct Arranque {
  Arranque() {
    if (C_red::inicia()) return;
    std::fputs("Brondel: no se pudo iniciar la red (sockets); el programa termina.\n", stderr);
    std::fflush(stderr);
    // _Exit: the process is still being loaded, so no exit handlers or static destructors
    // of half-built modules may run.
    std::_Exit(EXIT_FAILURE);
  }
};

const Arranque arranque;

}   // namespace
