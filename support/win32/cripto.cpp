// Win32 side of the key functions: the CNG API (bcrypt.dll).
#include <windows.h>

#include <bcrypt.h>

#include <climits>

#include "plataforma.h"

namespace plat {

bool pbkdf2Sha256(const void* clave, std::size_t n, const void* sal, std::size_t lenSal,
                  std::uint32_t iteraciones, unsigned char* salida, std::size_t lenSalida) {
  if (iteraciones < 1 || n > ULONG_MAX || lenSal > ULONG_MAX || lenSalida > ULONG_MAX) return false;
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                  BCRYPT_ALG_HANDLE_HMAC_FLAG)))
    return false;
  // The call only reads the key and the salt, although its parameters are not const.
  NTSTATUS r = BCryptDeriveKeyPBKDF2(
      alg, static_cast<PUCHAR>(const_cast<void*>(clave)), static_cast<ULONG>(n),
      static_cast<PUCHAR>(const_cast<void*>(sal)), static_cast<ULONG>(lenSal), iteraciones, salida,
      static_cast<ULONG>(lenSalida), 0);
  BCryptCloseAlgorithmProvider(alg, 0);
  return BCRYPT_SUCCESS(r);
}

bool azarSeguro(void* p, std::size_t n) {
  if (n > ULONG_MAX) return false;
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(p), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}   // namespace plat
