#include "C_clave.h"

#include <cstring>

#include "C_consola.h"
#include "plataforma.h"

const std::uint32_t C_clave::kIteraciones;
const std::uint32_t C_clave::kMaxIteraciones;
const std::uint32_t C_clave::kMaxIteracionesPresentacion;
const std::size_t C_clave::kLenHash;
const char C_clave::kPrefijo[] = "$pbkdf2-sha256$";

namespace {

const std::size_t kLenSal = 16;
const std::size_t kLenResultado = 32;
const std::size_t kMaxBytes = 64;   // salt or hash read from a text
const char kAlfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 of n bytes, no padding, at *p (room checked by the caller).
char* codifica(const unsigned char* b, std::size_t n, char* p) {
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = std::uint32_t{b[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{b[i + 1]} << 8;
    if (i + 2 < n) v |= b[i + 2];
    const std::size_t quedan = n - i;
    *p++ = kAlfabeto[(v >> 18) & 63];
    *p++ = kAlfabeto[(v >> 12) & 63];
    if (quedan > 1) *p++ = kAlfabeto[(v >> 6) & 63];
    if (quedan > 2) *p++ = kAlfabeto[v & 63];
  }
  return p;
}

int valor(char c) {
  const char* q = c ? std::strchr(kAlfabeto, c) : nullptr;
  return q ? static_cast<int>(q - kAlfabeto) : -1;
}

// Decodes the base64 text of len characters (no padding) into b (at most kMaxBytes); the
// number of bytes, or 0 when the text is no such base64 or too long.
std::size_t decodifica(const char* t, std::size_t len, unsigned char* b) {
  if (len % 4 == 1 || len * 3 / 4 > kMaxBytes) return 0;
  std::size_t n = 0;
  std::uint32_t acum = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int v = valor(t[i]);
    if (v < 0) return 0;
    acum = (acum << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      b[n++] = static_cast<unsigned char>(acum >> bits);
      acum &= (1u << bits) - 1;
    }
  }
  if (acum != 0) return 0;   // bits left over that no byte uses: not the canonical text
  return n;
}

struct HashLeido {
  std::uint32_t iteraciones = 0;
  unsigned char sal[kMaxBytes];
  std::size_t lenSal = 0;
  unsigned char hash[kMaxBytes];
  std::size_t lenHash = 0;
};

bool leeHash(const char* t, HashLeido* h) {
  if (!C_clave::esHash(t)) return false;
  t += sizeof C_clave::kPrefijo - 1;
  std::uint64_t it = 0;
  const char* p = t;
  for (; *p >= '0' && *p <= '9' && p - t < 9; ++p) it = it * 10 + static_cast<unsigned>(*p - '0');
  if (p == t || *p != '$' || *t == '0' || it < 1 || it > C_clave::kMaxIteraciones) return false;
  h->iteraciones = static_cast<std::uint32_t>(it);
  const char* sal = p + 1;
  const char* fin = std::strchr(sal, '$');
  if (!fin) return false;
  h->lenSal = decodifica(sal, static_cast<std::size_t>(fin - sal), h->sal);
  const char* hash = fin + 1;
  h->lenHash = decodifica(hash, std::strlen(hash), h->hash);
  return h->lenSal >= 1 && h->lenHash >= 16;
}

}   // namespace

bool C_clave::esHash(const char* texto) {
  return texto && std::strncmp(texto, kPrefijo, sizeof kPrefijo - 1) == 0;
}

bool C_clave::calculaConSal(const char* clave, std::size_t n, const unsigned char* sal,
                            std::size_t lenSal, std::uint32_t iteraciones, char* hash,
                            std::size_t lenHash) {
  if (!hash || lenHash == 0) return false;
  hash[0] = '\0';
  if (!clave || !sal || lenSal < 1 || lenSal > kMaxBytes || iteraciones < 1 ||
      iteraciones > kMaxIteraciones)
    return false;
  const std::size_t b64 = (lenSal * 4 + 2) / 3;
  const std::size_t hace = sizeof kPrefijo - 1 + 8 + 1 + b64 + 1 + (kLenResultado * 4 + 2) / 3 + 1;
  if (lenHash < hace) return false;
  unsigned char r[kLenResultado];
  if (!plat::pbkdf2Sha256(clave, n, sal, lenSal, iteraciones, r, sizeof r)) return false;
  char* p = hash;
  std::memcpy(p, kPrefijo, sizeof kPrefijo - 1);
  p += sizeof kPrefijo - 1;
  char cifras[12];
  int k = 0;
  for (std::uint32_t v = iteraciones; v; v /= 10) cifras[k++] = static_cast<char>('0' + v % 10);
  while (k) *p++ = cifras[--k];
  *p++ = '$';
  p = codifica(sal, lenSal, p);
  *p++ = '$';
  p = codifica(r, sizeof r, p);
  *p = '\0';
  C_consola::borra(r, sizeof r);
  return true;
}

bool C_clave::calcula(const char* clave, std::size_t n, std::uint32_t iteraciones, char* hash,
                      std::size_t lenHash) {
  if (hash && lenHash) hash[0] = '\0';
  unsigned char sal[kLenSal];
  if (!azar(sal, sizeof sal)) return false;
  return calculaConSal(clave, n, sal, sizeof sal, iteraciones, hash, lenHash);
}

bool C_clave::comprueba(const char* guardada, const char* clave, std::size_t n) {
  HashLeido h;
  if (!clave || !leeHash(guardada, &h)) return false;
  unsigned char r[kMaxBytes];
  if (!plat::pbkdf2Sha256(clave, n, h.sal, h.lenSal, h.iteraciones, r, h.lenHash)) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < h.lenHash; ++i) diff |= static_cast<unsigned>(r[i] ^ h.hash[i]);
  C_consola::borra(r, sizeof r);
  return diff == 0;
}

std::uint32_t C_clave::iteraciones(const char* guardada) {
  HashLeido h;
  return leeHash(guardada, &h) ? h.iteraciones : 0;
}

bool C_clave::azar(void* p, std::size_t n) { return p && plat::azarSeguro(p, n); }
