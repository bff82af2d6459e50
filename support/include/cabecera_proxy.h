#ifndef CABECERA_PROXY_H
#define CABECERA_PROXY_H

#include <cstddef>

#include "mardek_export.h"

// The PROXY protocol header that a TCP balancer (HAProxy's send-proxy and send-proxy-v2)
// writes in front of a connection it passes on, naming the client it came from.
//
// Version 1: one text line of at most kMaxV1 bytes ending in CR LF,
//   "PROXY TCP4 <origen> <destino> <puerto origen> <puerto destino>\r\n" (TCP6 alike), or
//   "PROXY UNKNOWN...\r\n" for a connection that has no client to name.
// Version 2: the 12-byte signature, version and command, family and transport, a 16-bit
//   big-endian length of what follows (at most kMaxCuerpoV2 here), the addresses, then TLVs,
//   which are skipped. The LOCAL command is the balancer's own connection.
//
// A header without a client (v1 UNKNOWN, v2 LOCAL, v2 PROXY with family UNSPEC) is what
// HAProxy sends on its own health checks (check-send-proxy).
struct MARDEK_API CabeceraProxy {
  enum Estado {
    kIncompleta,   // what came is a valid beginning: at least faltan more bytes are needed
    kValida,       // a whole header of largo bytes; what follows is the connection's own
    kInvalida,     // not a header, or one that breaks the format or its bounds
  };
  static const std::size_t kMaxV1 = 107;
  static const std::size_t kFijaV2 = 16;   // signature, version/command, family, length
  static const std::size_t kMaxCuerpoV2 = 2048;
  static const std::size_t kMax = kFijaV2 + kMaxCuerpoV2;   // longest header of either version
  static const std::size_t kLenDireccion = 46;              // an IPv6 text and its NUL

  Estado estado;
  int version;                   // 1 or 2 once known, else 0
  std::size_t largo;             // kValida: bytes of the header
  std::size_t faltan;            // kIncompleta: bytes still needed at least (reading no more than
                                 // that never takes a byte past the header)
  bool conCliente;               // kValida: the header names a client (else a health check)
  char origen[kLenDireccion];    // the client's address as normalizaDireccion writes it; ""
  int puertoOrigen;              // without a client: -1
  char destino[kLenDireccion];   // the address the client reached; ""
  int puertoDestino;             // without a client: -1
};

// Reads the header at the start of the n bytes at datos (n may be 0). Never reads past n.
MARDEK_API CabeceraProxy leeCabeceraProxy(const void* datos, std::size_t n);

// An IPv4 or IPv6 literal (no zone, no port) in the one numeric form the server names peers
// with: IPv4 as dotted decimal, IPv6 compressed in lower case, an IPv4-mapped IPv6 address
// as its IPv4. true and out written (n bytes, NUL-terminated) when texto is such a literal
// and the form fits; false and out "" otherwise.
MARDEK_API bool normalizaDireccion(const char* texto, char* out, std::size_t n);

#endif
