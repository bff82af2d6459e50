// Little-endian fixed-width integers, the byte order of every number on the wire (package
// lengths, message ids and answers, stream sizes and digests). Right on any host; no
// alignment needed.
#ifndef MARDEK_CODIGO_LE_H
#define MARDEK_CODIGO_LE_H

#include <cstdint>

const int kLenLe32 = 4;   // bytes of a 32-bit value
const int kLenLe64 = 8;   // bytes of a 64-bit value

inline void ponLe32(void* p, std::uint32_t v) {
  unsigned char* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < kLenLe32; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint32_t leeLe32(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  std::uint32_t v = 0;
  for (int i = 0; i < kLenLe32; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  return v;
}

inline void ponLe64(void* p, std::uint64_t v) {
  unsigned char* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < kLenLe64; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint64_t leeLe64(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  std::uint64_t v = 0;
  for (int i = 0; i < kLenLe64; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return v;
}

// Signed 32-bit values (two's complement), as the protocol's ids and answers travel.
inline void ponLeI32(void* p, std::int32_t v) { ponLe32(p, static_cast<std::uint32_t>(v)); }
inline std::int32_t leeLeI32(const void* p) { return static_cast<std::int32_t>(leeLe32(p)); }

#endif
