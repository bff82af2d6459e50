#ifndef C_CLAVE_H
#define C_CLAVE_H

#include <cstddef>
#include <cstdint>

#include "mardek_export.h"

// Keys stored as password hashes: PBKDF2 with HMAC-SHA256, a random 16-byte salt and a
// 32-byte result, written as one self-describing text
//   $pbkdf2-sha256$<iterations>$<salt>$<hash>
// with the iteration count in decimal and salt and hash in base64 (standard alphabet, no
// padding). The same text is made and checked on every platform.
class MARDEK_API C_clave {
public:
  // Rounds of a new hash (bench/login_bench.cpp measures what a login costs with it).
  static const std::uint32_t kIteraciones = 100000;
  static const std::uint32_t kMaxIteraciones = 10000000;   // more is taken for a bad text
  // The most a login checks: deriving takes well under the refusal's pause (about 0.2 s here),
  // so a wrong key is refused in the same time as an unknown user. A stored hash of more is
  // refused at login like a user that cannot be looked up.
  static const std::uint32_t kMaxIteracionesPresentacion = 1000000;
  static const std::size_t kLenHash = 128;   // room for a new hash text, NUL included
  static const char kPrefijo[];              // "$pbkdf2-sha256$"

  // The hash text of the n bytes of clave with a fresh salt into hash (lenHash bytes, at
  // least kLenHash). iteraciones 1 .. kMaxIteraciones. false (hash "") on any failure.
  static bool calcula(const char* clave, std::size_t n, std::uint32_t iteraciones, char* hash,
                      std::size_t lenHash);
  // The same with the salt given (for tests and for texts made elsewhere).
  static bool calculaConSal(const char* clave, std::size_t n, const unsigned char* sal,
                            std::size_t lenSal, std::uint32_t iteraciones, char* hash,
                            std::size_t lenHash);
  // true when texto starts as a hash text does (kPrefijo): it is then never compared as a
  // key as given.
  static bool esHash(const char* texto);
  // true when the n bytes of clave give the hash text guardada. The result is compared in a
  // time that does not depend on where it differs. false for a text that is no well-formed
  // hash (a count outside 1 .. kMaxIteraciones, a salt of 1 .. 64 bytes, a hash of 16 .. 64).
  static bool comprueba(const char* guardada, const char* clave, std::size_t n);
  // The iteration count of a well-formed hash text; 0 otherwise.
  static std::uint32_t iteraciones(const char* guardada);
  // n bytes from the system's cryptographic random source. false on failure.
  static bool azar(void* p, std::size_t n);
};

#endif
