// POSIX side of the key functions: OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "plataforma.h"

namespace plat {

bool pbkdf2Sha256(const void* clave, std::size_t n, const void* sal, std::size_t lenSal,
                  std::uint32_t iteraciones, unsigned char* salida, std::size_t lenSalida) {
  if (iteraciones < 1 || iteraciones > INT_MAX || n > INT_MAX || lenSal > INT_MAX ||
      lenSalida > INT_MAX)
    return false;
  return PKCS5_PBKDF2_HMAC(static_cast<const char*>(clave), static_cast<int>(n),
                           static_cast<const unsigned char*>(sal), static_cast<int>(lenSal),
                           static_cast<int>(iteraciones), EVP_sha256(), static_cast<int>(lenSalida),
                           salida) == 1;
}

bool azarSeguro(void* p, std::size_t n) {
  if (n > INT_MAX) return false;
  return RAND_bytes(static_cast<unsigned char*>(p), static_cast<int>(n)) == 1;
}

}   // namespace plat
