#include "cabecera_proxy.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

const std::size_t CabeceraProxy::kMaxV1;
const std::size_t CabeceraProxy::kFijaV2;
const std::size_t CabeceraProxy::kMaxCuerpoV2;
const std::size_t CabeceraProxy::kMax;
const std::size_t CabeceraProxy::kLenDireccion;

namespace {

const char kPrefijoV1[] = "PROXY ";
const std::size_t kLenPrefijoV1 = sizeof kPrefijoV1 - 1;
const std::size_t kMinV1 = sizeof "PROXY UNKNOWN\r\n" - 1;   // the shortest line
const unsigned char kFirmaV2[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
const unsigned kVersionV2 = 0x2;
const unsigned kLocal = 0x0;
const unsigned kProxy = 0x1;
const unsigned kUnspec = 0x0;
const unsigned kInet = 0x1;
const unsigned kInet6 = 0x2;
const unsigned kStream = 0x1;
const std::size_t kLenInet = 4 + 4 + 2 + 2;
const std::size_t kLenInet6 = 16 + 16 + 2 + 2;

CabeceraProxy vacia() {
  CabeceraProxy c;
  c.estado = CabeceraProxy::kInvalida;
  c.version = 0;
  c.largo = 0;
  c.faltan = 0;
  c.conCliente = false;
  c.origen[0] = '\0';
  c.puertoOrigen = -1;
  c.destino[0] = '\0';
  c.puertoDestino = -1;
  return c;
}

bool esDigito(char c) { return c >= '0' && c <= '9'; }

int valorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of [p, fin) without leading zeros, at most max. -1 when it is not.
long decimal(const char* p, const char* fin, long max) {
  if (p == fin || fin - p > 5 || (*p == '0' && fin - p > 1)) return -1;
  long v = 0;
  for (; p != fin; ++p) {
    if (!esDigito(*p)) return -1;
    v = v * 10 + (*p - '0');
  }
  return v <= max ? v : -1;
}

// Dotted decimal IPv4 [p, fin) into 4 bytes.
bool leeIpv4(const char* p, const char* fin, unsigned char* b) {
  for (int i = 0; i < 4; ++i) {
    const char* fc = p;
    while (fc != fin && *fc != '.') ++fc;
    if (fc - p > 3) return false;
    long v = decimal(p, fc, 255);
    if (v < 0) return false;
    b[i] = static_cast<unsigned char>(v);
    if (i < 3) {
      if (fc == fin) return false;
      p = fc + 1;
    } else if (fc != fin) {
      return false;
    }
  }
  return true;
}

// The groups of an IPv6 text as they are read: g[0..n), and where the "::" stands.
struct GruposIpv6 {
  std::uint16_t g[8] = {0};
  int n = 0;
  int hueco = -1;   // groups before the "::"; -1 without one
};

// 1 to 4 hex digits [p, fc) as one 16-bit group.
bool leeGrupoHex(const char* p, const char* fc, std::uint16_t* grupo) {
  if (fc - p > 4) return false;
  unsigned v = 0;
  for (const char* q = p; q != fc; ++q) {
    int h = valorHex(*q);
    if (h < 0) return false;
    v = v << 4 | static_cast<unsigned>(h);
  }
  *grupo = static_cast<std::uint16_t>(v);
  return true;
}

// The group [p, fc) onto gs: hex digits, or, as the last group (ultimo), a dotted IPv4 that
// stands for the last two.
bool anadeGrupoIpv6(const char* p, const char* fc, bool ultimo, GruposIpv6* gs) {
  if (fc == p) return false;
  if (ultimo && std::memchr(p, '.', static_cast<std::size_t>(fc - p))) {
    if (gs->n > 6) return false;
    unsigned char v4[4];
    if (!leeIpv4(p, fc, v4)) return false;
    gs->g[gs->n++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
    gs->g[gs->n++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
    return true;
  }
  if (gs->n >= 8) return false;
  return leeGrupoHex(p, fc, &gs->g[gs->n++]);
}

// The groups read, with the "::" filled with zeros, as 16 bytes in network order; false when
// their count does not make an address.
bool bytesIpv6(const GruposIpv6& gs, unsigned char* b) {
  if (gs.hueco < 0 ? gs.n != 8 : gs.n > 7) return false;
  std::uint16_t w[8] = {0};
  if (gs.hueco < 0) {
    std::memcpy(w, gs.g, sizeof w);
  } else {
    for (int i = 0; i < gs.hueco; ++i) w[i] = gs.g[i];
    for (int i = gs.hueco; i < gs.n; ++i) w[8 - (gs.n - i)] = gs.g[i];
  }
  for (int i = 0; i < 8; ++i) {
    b[2 * i] = static_cast<unsigned char>(w[i] >> 8);
    b[2 * i + 1] = static_cast<unsigned char>(w[i] & 0xFF);
  }
  return true;
}

// IPv6 text [p, fin) into 16 bytes: groups of 1 to 4 hex digits, one "::" at most, a
// dotted IPv4 in place of the last two groups.
bool leeIpv6(const char* p, const char* fin, unsigned char* b) {
  GruposIpv6 gs;
  if (fin - p >= 2 && p[0] == ':' && p[1] == ':') {
    gs.hueco = 0;
    p += 2;
    if (p == fin) {
      std::memset(b, 0, 16);
      return true;
    }
  } else if (p != fin && *p == ':') {
    return false;
  }
  for (;;) {
    const char* fc = p;
    while (fc != fin && *fc != ':') ++fc;
    if (!anadeGrupoIpv6(p, fc, fc == fin, &gs)) return false;
    if (fc == fin) break;
    p = fc + 1;
    if (p != fin && *p == ':') {
      if (gs.hueco >= 0) return false;
      gs.hueco = gs.n;
      ++p;
      if (p == fin) break;
    } else if (p == fin) {
      return false;   // a single ':' at the end
    }
  }
  return bytesIpv6(gs, b);
}

void textoIpv4(const unsigned char* b, char* out, std::size_t n) {
  std::snprintf(out, n, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// RFC 5952 form, as the system's own formatting gives it; an IPv4-mapped address as IPv4.
void textoIpv6(const unsigned char* b, char* out, std::size_t n) {
  static const unsigned char kMapeada[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapeada, sizeof kMapeada) == 0) {
    textoIpv4(b + 12, out, n);
    return;
  }
  unsigned w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  int mejor = -1;
  int largoMejor = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > largoMejor) {
      mejor = i;
      largoMejor = j - i;
    }
    i = j;
  }
  if (largoMejor < 2) mejor = -1;
  if (mejor == 0 && largoMejor == 6) {   // IPv4-compatible, written as the system writes it
    char v4[16];
    textoIpv4(b + 12, v4, sizeof v4);
    std::snprintf(out, n, "::%s", v4);
    return;
  }
  char t[CabeceraProxy::kLenDireccion];
  std::size_t k = 0;
  for (int i = 0; i < 8; ++i) {
    if (i == mejor) {
      t[k++] = ':';
      if (i == 0) t[k++] = ':';
      i += largoMejor - 1;
      continue;
    }
    int e = std::snprintf(t + k, sizeof t - k, "%x", w[i]);
    k += static_cast<std::size_t>(e);
    if (i < 7) t[k++] = ':';
  }
  t[k] = '\0';
  std::snprintf(out, n, "%s", t);
}

// Text of [p, fin) as an address of the family: normalised into out.
bool direccionDe(bool v6, const char* p, const char* fin, char* out) {
  unsigned char b[16];
  if (v6) {
    if (!leeIpv6(p, fin, b)) return false;
    textoIpv6(b, out, CabeceraProxy::kLenDireccion);
  } else {
    if (!leeIpv4(p, fin, b)) return false;
    textoIpv4(b, out, CabeceraProxy::kLenDireccion);
  }
  return true;
}

// Where a version 1 line stands in the bytes it came in.
enum class LineaV1 {
  kMala,       // a byte no line may hold, a CR or LF out of place, or no end within kMaxV1
  kSinFin,     // no LF yet, and what came may still begin a line
  kCompleta,   // *fin is the index of the LF that ends it
};

LineaV1 buscaFinV1(const char* d, std::size_t n, std::size_t* fin) {
  *fin = 0;
  for (std::size_t i = 0; i < n && *fin == 0; ++i) {
    char ch = d[i];
    if (ch == '\r') {
      if (i + 1 < n && d[i + 1] != '\n') return LineaV1::kMala;
    } else if (ch == '\n') {
      if (i == 0 || d[i - 1] != '\r') return LineaV1::kMala;
      *fin = i;
    } else if (ch < 0x20 || ch > 0x7E) {
      return LineaV1::kMala;
    }
    if (i + 1 >= CabeceraProxy::kMaxV1 && *fin == 0) return LineaV1::kMala;
  }
  return *fin == 0 ? LineaV1::kSinFin : LineaV1::kCompleta;
}

// The fields of a version 1 line after "PROXY ", one by one up to its CR (eol).
struct CamposV1 {
  const char* p;
  const char* eol;

  // The next field into [*ini, *fc), which is not empty and ends at a space, or, for the
  // last one (ultimo), at the CR.
  bool siguiente(const char** ini, const char** fc, bool ultimo) {
    *ini = p;
    while (p != eol && *p != ' ') ++p;
    *fc = p;
    if (*fc == *ini) return false;
    if (ultimo) return p == eol;
    if (p == eol) return false;
    ++p;
    return true;
  }

  // "UNKNOWN", alone or followed by a space.
  bool esUnknown() const {
    return static_cast<std::size_t>(eol - p) >= 7 && std::memcmp(p, "UNKNOWN", 7) == 0 &&
           (eol - p == 7 || p[7] == ' ');
  }
};

// "TCP4 <origen> <destino> <puerto origen> <puerto destino>" (TCP6 alike) into c, which is
// valid and names its client when the whole line is read.
void leeTcpV1(CamposV1* campos, CabeceraProxy* c) {
  const char* a;
  const char* b;
  if (!campos->siguiente(&a, &b, false)) return;
  bool v6;
  if (b - a == 4 && std::memcmp(a, "TCP4", 4) == 0)
    v6 = false;
  else if (b - a == 4 && std::memcmp(a, "TCP6", 4) == 0)
    v6 = true;
  else
    return;
  if (!campos->siguiente(&a, &b, false) || !direccionDe(v6, a, b, c->origen)) return;
  if (!campos->siguiente(&a, &b, false) || !direccionDe(v6, a, b, c->destino)) return;
  long po;
  long pd;
  if (!campos->siguiente(&a, &b, false) || (po = decimal(a, b, 65535)) < 0) return;
  if (!campos->siguiente(&a, &b, true) || (pd = decimal(a, b, 65535)) < 0) return;
  c->puertoOrigen = static_cast<int>(po);
  c->puertoDestino = static_cast<int>(pd);
  c->conCliente = true;
  c->estado = CabeceraProxy::kValida;
}

// Version 1, from the prefix on.
CabeceraProxy leeV1(const char* d, std::size_t n) {
  CabeceraProxy c = vacia();
  c.version = 1;
  std::size_t fin;   // index of the LF
  switch (buscaFinV1(d, n, &fin)) {
    case LineaV1::kMala:
      return c;
    case LineaV1::kSinFin:
      c.estado = CabeceraProxy::kIncompleta;
      c.faltan = n < kMinV1 ? kMinV1 - n : 1;
      return c;
    case LineaV1::kCompleta:
      break;
  }
  CamposV1 campos{d + kLenPrefijoV1, d + fin - 1};   // up to the CR
  c.largo = fin + 1;
  if (campos.esUnknown()) {
    c.estado = CabeceraProxy::kValida;   // the rest of the line says nothing we use
    return c;
  }
  leeTcpV1(&campos, &c);
  return c;
}

int puerto16(const unsigned char* p) { return p[0] << 8 | p[1]; }

// Version 2, from the signature on.
CabeceraProxy leeV2(const unsigned char* d, std::size_t n) {
  CabeceraProxy c = vacia();
  c.version = 2;
  if (n < CabeceraProxy::kFijaV2) {
    c.estado = CabeceraProxy::kIncompleta;
    c.faltan = CabeceraProxy::kFijaV2 - n;
    return c;
  }
  const unsigned version = d[12] >> 4;
  const unsigned orden = d[12] & 0xFu;
  const unsigned familia = d[13] >> 4;
  const unsigned transporte = d[13] & 0xFu;
  const std::size_t cuerpo = static_cast<std::size_t>(d[14] << 8 | d[15]);
  if (version != kVersionV2 || (orden != kLocal && orden != kProxy)) return c;
  if (cuerpo > CabeceraProxy::kMaxCuerpoV2) return c;
  const std::size_t total = CabeceraProxy::kFijaV2 + cuerpo;
  if (n < total) {
    c.estado = CabeceraProxy::kIncompleta;
    c.faltan = total - n;
    return c;
  }
  c.largo = total;
  const unsigned char* dir = d + CabeceraProxy::kFijaV2;
  if (orden == kLocal || familia == kUnspec) {
    // The balancer's own connection: its address block, whatever it holds, is not used.
    c.estado = CabeceraProxy::kValida;
    return c;
  }
  if (transporte != kStream) return c;
  if (familia == kInet) {
    if (cuerpo < kLenInet) return c;
    textoIpv4(dir, c.origen, sizeof c.origen);
    textoIpv4(dir + 4, c.destino, sizeof c.destino);
    c.puertoOrigen = puerto16(dir + 8);
    c.puertoDestino = puerto16(dir + 10);
  } else if (familia == kInet6) {
    if (cuerpo < kLenInet6) return c;
    textoIpv6(dir, c.origen, sizeof c.origen);
    textoIpv6(dir + 16, c.destino, sizeof c.destino);
    c.puertoOrigen = puerto16(dir + 32);
    c.puertoDestino = puerto16(dir + 34);
  } else {
    return c;   // a local socket or an unknown family names no address we can use
  }
  // What follows the addresses, up to the length, is TLVs: skipped.
  c.conCliente = true;
  c.estado = CabeceraProxy::kValida;
  return c;
}

}   // namespace

CabeceraProxy leeCabeceraProxy(const void* datos, std::size_t n) {
  const unsigned char* d = static_cast<const unsigned char*>(datos);
  CabeceraProxy c = vacia();
  if (n == 0 || !d) {
    c.estado = CabeceraProxy::kIncompleta;
    c.faltan = kMinV1;   // no header is shorter
    return c;
  }
  if (d[0] == kPrefijoV1[0]) {
    std::size_t k = n < kLenPrefijoV1 ? n : kLenPrefijoV1;
    if (std::memcmp(d, kPrefijoV1, k) != 0) return c;
    if (n < kLenPrefijoV1) {
      c.version = 1;
      c.estado = CabeceraProxy::kIncompleta;
      c.faltan = kMinV1 - n;
      return c;
    }
    return leeV1(reinterpret_cast<const char*>(d), n);
  }
  if (d[0] == kFirmaV2[0]) {
    std::size_t k = n < sizeof kFirmaV2 ? n : sizeof kFirmaV2;
    if (std::memcmp(d, kFirmaV2, k) != 0) return c;
    return leeV2(d, n);
  }
  return c;
}

bool normalizaDireccion(const char* texto, char* out, std::size_t n) {
  if (!out || n == 0) return false;
  out[0] = '\0';
  if (!texto) return false;
  const char* fin = texto + std::strlen(texto);
  unsigned char b[16];
  char t[CabeceraProxy::kLenDireccion];
  if (leeIpv4(texto, fin, b))
    textoIpv4(b, t, sizeof t);
  else if (leeIpv6(texto, fin, b))
    textoIpv6(b, t, sizeof t);
  else
    return false;
  if (std::strlen(t) >= n) return false;
  std::memcpy(out, t, std::strlen(t) + 1);
  return true;
}
