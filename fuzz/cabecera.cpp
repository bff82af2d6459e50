// The PROXY protocol header parser: for any bytes, a header found is within the input and
// its bounds, reads the same from its own bytes alone, names its client in the one normal
// form, and a beginning asks for no byte past the longest header. Address literals normalise
// to a form that normalises to itself.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cabecera_proxy.h"
#include "comun.h"

namespace {

void normalEstable(const char* texto) {
  char a[CabeceraProxy::kLenDireccion];
  char b[CabeceraProxy::kLenDireccion];
  if (!normalizaDireccion(texto, a, sizeof a)) return;
  if (!normalizaDireccion(a, b, sizeof b) || std::strcmp(a, b) != 0) std::abort();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  CabeceraProxy c = leeCabeceraProxy(data, n);
  switch (c.estado) {
    case CabeceraProxy::kValida: {
      if (c.largo == 0 || c.largo > n || c.largo > CabeceraProxy::kMax) std::abort();
      if (c.version == 1 && c.largo > CabeceraProxy::kMaxV1) std::abort();
      CabeceraProxy d = leeCabeceraProxy(data, c.largo);
      if (d.estado != CabeceraProxy::kValida || d.largo != c.largo ||
          d.conCliente != c.conCliente || std::strcmp(d.origen, c.origen) != 0 ||
          d.puertoOrigen != c.puertoOrigen)
        std::abort();
      if (c.conCliente) {
        char norma[CabeceraProxy::kLenDireccion];
        if (!normalizaDireccion(c.origen, norma, sizeof norma) || std::strcmp(norma, c.origen))
          std::abort();
        if (c.puertoOrigen < 0 || c.puertoOrigen > 65535) std::abort();
      } else if (c.origen[0] != '\0') {
        std::abort();
      }
      break;
    }
    case CabeceraProxy::kIncompleta:
      if (c.faltan == 0 || n + c.faltan > CabeceraProxy::kMax) std::abort();
      break;
    case CabeceraProxy::kInvalida:
      break;
  }
  std::string texto(reinterpret_cast<const char*>(data), n < 64 ? n : 64);
  normalEstable(texto.c_str());
  return 0;
}
