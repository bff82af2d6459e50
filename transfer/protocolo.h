// Messages, answers and the user record of the client/server conversation
// (docs/PROTOCOL.md).
#ifndef PROTOCOLO_H
#define PROTOCOLO_H

#include <cstddef>
#include <cstdint>

// Message ids: the first 32-bit integer of every client message.
const std::int32_t ID_OK = 0;
const std::int32_t ID_PRESENTA = 1;
const std::int32_t ID_PIDE_FILE = 2;
const std::int32_t ID_DESCONECTA = 6;
const std::int32_t ID_GET_FILES = 7;

// Answer values: one package of exactly 4 bytes.
const std::int32_t RESP_OK = 2;
const std::int32_t RESP_NO = 0;

const int kLenTexto = 32;        // user name and key, with the terminator
const int kLenPath = 256;        // path field, client's server address
const int kLenRoot = 260;        // user's root directory
const int kLenIpServer = 128;    // server's own listen address
const int kBloque = 51200;       // bytes per block of a file stream
const int kBuffers = 2;

// Wire record of the login, 84 bytes.
struct DataUser {
  std::int32_t reservado0;
  std::int32_t id;
  std::int32_t permisos;
  char reservado1[8];
  char name[kLenTexto];
  char clave[kLenTexto];
};
static_assert(sizeof(DataUser) == 84, "wire record");
static_assert(offsetof(DataUser, id) == 4, "wire record");
static_assert(offsetof(DataUser, permisos) == 8, "wire record");
static_assert(offsetof(DataUser, reservado1) == 12, "wire record");
static_assert(offsetof(DataUser, name) == 20, "wire record");
static_assert(offsetof(DataUser, clave) == 52, "wire record");

// Package lengths of the messages with a body.
const int kLenPresenta = 4 + static_cast<int>(sizeof(DataUser));   // 88
const int kLenPideFile = 4 + kLenPath;                              // 260

// Little-endian 32-bit integers, right on any host.
inline std::int32_t leeLE32(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) |
                                   (static_cast<std::uint32_t>(b[1]) << 8) |
                                   (static_cast<std::uint32_t>(b[2]) << 16) |
                                   (static_cast<std::uint32_t>(b[3]) << 24));
}
inline void escribeLE32(void* p, std::int32_t v) {
  unsigned char* b = static_cast<unsigned char*>(p);
  std::uint32_t u = static_cast<std::uint32_t>(v);
  b[0] = static_cast<unsigned char>(u);
  b[1] = static_cast<unsigned char>(u >> 8);
  b[2] = static_cast<unsigned char>(u >> 16);
  b[3] = static_cast<unsigned char>(u >> 24);
}

#endif
