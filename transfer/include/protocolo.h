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
// A login the user store could not check now (kExtReintenta only): try again later.
const std::int32_t RESP_REINTENTA = 4;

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

// ---- Extensions, negotiated in the probe (docs/PROTOCOL.md, section 4) ----
// A client that knows them sends ID_OK followed by the marker and the extensions it asks for
// (a uint32 of bits); a server that knows the marker answers RESP_OK followed by the marker and
// the extensions it grants, a subset. Any other ID_OK gets the plain 4-byte RESP_OK.
const int kLenMarca = 4;
const unsigned char kMarcaExtensiones[kLenMarca] = {'B', 'R', 'X', '1'};
const int kLenProbeExtendido = kLenId + kLenMarca + kLenLe32;              // 12
const int kLenRespuestaExtendida = kLenRespuesta + kLenMarca + kLenLe32;   // 12
const std::uint32_t kExtLote = 1u;    // many files per request, streamed back to back
const std::uint32_t kExtDesde = 2u;   // a download that starts at an offset (resume)
const std::uint32_t kExtArbol = 4u;   // the listings of a whole tree for one request
// A login the user store could not check is answered RESP_REINTENTA instead of RESP_NO.
const std::uint32_t kExtReintenta = 8u;
// Right after the extended answer that grants it, both ends run a TLS handshake on the
// connection, and every later byte goes inside it. Granted only by a server with a
// certificate; asked for only by a client told to (it is not in kExtTodas).
const std::uint32_t kExtTLS = 16u;
// A connection the server refuses for one of its limits answers a probe that asked for this
// with RESP_LIMITE and the int32 limit (kLimite*), then is closed; without it, it is closed
// without a byte. On a connection the server takes the grant changes nothing.
const std::uint32_t kExtLimite = 128u;
// Each listing (ID_GET_FILES, each record of ID_GET_ARBOL) carries the size, the modification
// time and the permission bits of its names; and the digests request (ID_PIDE_RESUMENES).
const std::uint32_t kExtAtributos = 32u;
const std::uint32_t kExtTodas =
    kExtLote | kExtDesde | kExtArbol | kExtReintenta | kExtAtributos | kExtLimite;
const std::int32_t RESP_LIMITE = 5;
const int kLenRespuestaLimite = kLenRespuesta + kLenLe32;   // 8
const std::int32_t kLimitePorDireccion = 1;                 // connections from one address
const std::int32_t kLimiteTotal = 2;                        // connections in all

// Batch request (kExtLote): id, int32 count (1..kMaxLote), then count path fields.
const std::int32_t ID_PIDE_LOTE = 8;
const int kMaxLote = 64;
const int kLenCabLote = kLenId + kLenLe32;   // 8
inline int lenPideLote(int n) { return kLenCabLote + n * kLenPath; }
// Each file of a batch is announced by RESP_OK or RESP_NO followed by its int32 index.
const int kLenAnuncioLote = kLenRespuesta + kLenLe32;   // 8

// Resume request (kExtDesde): id, path field, int64 offset, uint64 XXH3-64 of the first
// offset bytes.
const std::int32_t ID_PIDE_DESDE = 9;
const int kLenPideDesde = kLenId + kLenPath + 2 * kLenLe64;   // 276
// Its answers: RESP_NO (refused), RESP_DIFIERE (the prefix is not the server's) in 4 bytes,
// or RESP_OK followed by the int64 offset the stream starts at.
const std::int32_t RESP_DIFIERE = 3;
const int kLenRespuestaDesde = kLenRespuesta + kLenLe64;   // 12

// Tree request (kExtArbol): id, path field (as ID_GET_FILES). Answered RESP_NO, or RESP_OK
// followed by one record per directory, depth first in the order of the subdirectory blocks:
// an int32 package, the files' count with the rest of the directory's listing behind it, or
// kArbolNoListado; then kArbolFin. The server walks at most kMaxProfundidadArbol levels below
// the directory asked for and stops (kArbolFin) once it has sent kMaxEntradasArbol names.
const std::int32_t ID_GET_ARBOL = 10;
const std::int32_t kArbolNoListado = -1;
const std::int32_t kArbolFin = -2;
const int kMaxProfundidadArbol = 64;
const long kMaxEntradasArbol = 1000000;

// Attributes of a listing (kExtAtributos): behind each storage block, one package of
// kLenAtributos bytes per name of the block, in its order: int64 size, int64 modification
// time in ns since 1970-01-01 UTC, uint32 permission bits.
const int kLenAtributos = 2 * kLenLe64 + kLenLe32;   // 20
inline void ponAtributos(unsigned char* p, std::int64_t tamano, std::int64_t tiempoNs,
                         std::uint32_t permisos) {
  ponLe64(p, static_cast<std::uint64_t>(tamano));
  ponLe64(p + kLenLe64, static_cast<std::uint64_t>(tiempoNs));
  ponLe32(p + 2 * kLenLe64, permisos);
}
inline void leeAtributos(const unsigned char* p, std::int64_t* tamano, std::int64_t* tiempoNs,
                         std::uint32_t* permisos) {
  *tamano = static_cast<std::int64_t>(leeLe64(p));
  *tiempoNs = static_cast<std::int64_t>(leeLe64(p + kLenLe64));
  *permisos = leeLe32(p + 2 * kLenLe64);
}

// Digests request (kExtAtributos): id, int32 count (1..kMaxLote), then count path fields, as
// ID_PIDE_LOTE. Answered, for each file in order, by one package of kLenResumen bytes: int32
// RESP_OK and the uint64 XXH3-64 of the whole file (what its stream's 'E' would carry), or
// int32 RESP_NO and 8 zero bytes (refused as ID_PIDE_FILE would be).
const std::int32_t ID_PIDE_RESUMENES = 11;
const int kLenResumen = kLenRespuesta + kLenLe64;   // 12

static_assert(kLenPresenta <= kLenMensaje && kLenPideFile <= kLenMensaje &&
                  kLenProbeExtendido <= kLenMensaje && kLenPideDesde <= kLenMensaje,
              "every message fits the client's buffer");

#endif
