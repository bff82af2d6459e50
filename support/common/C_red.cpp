#include "C_red.h"

#include <mutex>

#include "plataforma.h"

bool C_red::inicia() {
  static std::once_flag una;
  static bool lista = false;
  std::call_once(una, [] { lista = plat::iniciaRed(); });
  return lista;
}

int C_red::espera(mk_sock_t s, bool escribir, int esperaMs) {
  return plat::esperaSocket(s, escribir, esperaMs);
}
