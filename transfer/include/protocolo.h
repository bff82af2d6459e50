// Messages, answers and the user record of the client/server conversation
// (docs/PROTOCOL.md).
#ifndef PROTOCOLO_H
#define PROTOCOLO_H

#include <cstddef>
#include <cstdint>

#include "codigo_le.h"

// Message ids: the first 32-bit little-endian integer of every client message.
const int kLenId = kLenLe32;
const std::int32_t ID_OK = 0;
const std::int32_t ID_PRESENTA = 1;
const std::int32_t ID_PIDE_FILE = 2;
const std::int32_t ID_DESCONECTA = 6;
const std::int32_t ID_GET_FILES = 7;

// Answer values: one package of exactly kLenRespuesta bytes.
const int kLenRespuesta = kLenLe32;
const std::int32_t RESP_OK = 2;
const std::int32_t RESP_NO = 0;

const int kLenTexto = 32;       // user name and key, with the terminator
const int kLenPath = 256;       // path field, client's server address
const int kLenRoot = 260;       // user's root directory
const int kLenIpServer = 128;   // server's own listen address
const int kBloque = 51200;      // bytes per block of a file stream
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
const int kLenPresenta = kLenId + static_cast<int>(sizeof(DataUser));   // 88
const int kLenPideFile = kLenId + kLenPath;                             // 260

// The client builds every message in one buffer of this size: the id, then the body.
const int kLenMensaje = 344;
static_assert(kLenPresenta <= kLenMensaje && kLenPideFile <= kLenMensaje,
              "every message fits the client's buffer");

#endif
