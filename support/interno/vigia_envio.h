// A minimum rate for what one thread sends, internal to Mardek. The bulk engine's network
// thread puts one up for a transfer it sends; the sends of Csock_cl on that thread count
// every byte the system takes, and fail once a window of ventanaMs ends having taken fewer
// than minimo bytes (the connection is then broken, as by a send that timed out). The
// check is made while a send waits for room, so a peer that reads a trickle is cut
// within one window even in the middle of one long send.
#ifndef MARDEK_VIGIA_ENVIO_H
#define MARDEK_VIGIA_ENVIO_H

#include <cstdint>

#include "plataforma.h"

struct VigiaEnvio {
  std::int64_t minimo = 0;   // bytes per window; 0: none
  int ventanaMs = 0;
  std::int64_t inicio = 0;      // relojMs of the window's start
  std::int64_t enVentana = 0;   // bytes taken by the system in it
  bool lento = false;           // a window ended below the minimum

  void empieza(std::int64_t bytesPorSegundo, int ms) {
    minimo = bytesPorSegundo > 0 && ms > 0 ? bytesPorSegundo * ms / 1000 : 0;
    ventanaMs = ms;
    inicio = plat::relojMs();
    enVentana = 0;
    lento = false;
  }
  void anota(int n) { enVentana += n; }
  // Before a wait for room: false once the minimum was missed.
  bool sigue() {
    if (minimo <= 0 || lento) return !lento;
    const std::int64_t ahora = plat::relojMs();
    if (ahora - inicio < ventanaMs) return true;
    if (enVentana < minimo) {
      lento = true;
      return false;
    }
    inicio = ahora;
    enVentana = 0;
    return true;
  }
};

namespace plat {
// The calling thread's watch, or null (no minimum).
inline thread_local VigiaEnvio* vigiaEnvio = nullptr;
}   // namespace plat

#endif
