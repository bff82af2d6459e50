// Digests of whole files, remembered per version of a file, so that a file served again is
// not read to digest it. The digest is the stream's (XXH3, 64 bits, of all the file's
// bytes: docs/PROTOCOL.md, section 2). A version is what the file system says of an open
// file: device, inode, size and the times of the last change of its data and of its status,
// in ns. A file rewritten keeps none of them all, unless someone puts them all back; then
// the entry is stale, the stream's end record carries a wrong digest, and the receiver
// refuses the file (the sender forgets the entry when a file it sent is refused).
#ifndef MARDEK_RESUMENES_H
#define MARDEK_RESUMENES_H

#include <cstddef>
#include <cstdint>

#include "mardek_export.h"
#include "mardek_port.h"

struct VersionFichero {
  std::uint64_t volumen = 0;   // device (Windows: volume serial)
  std::uint64_t indice = 0;    // inode (Windows: file index)
  std::int64_t tamano = -1;
  std::int64_t modificado = 0;   // last change of the data, ns since 1970 (UTC)
  std::int64_t cambiado = 0;     // last change of the status (inode), ns since 1970 (UTC)
  bool operator==(const VersionFichero& o) const {
    return volumen == o.volumen && indice == o.indice && tamano == o.tamano &&
           modificado == o.modificado && cambiado == o.cambiado;
  }
};

// The version of the open file f; false when the system does not tell it.
MARDEK_API bool versionDe(mk_file_t f, VersionFichero* v);

// The process's digests, bounded in entries and in memory; the least recently used entry
// goes first. Safe from several threads at once.
namespace resumenes {

const std::size_t kEntradasDefecto = 65536;
const std::size_t kMemoriaDefecto = 16u * 1024 * 1024;
// Bytes one entry is counted as (its key, its digest and what the table and the order
// spend on it).
const std::size_t kBytesEntrada = 128;
// A version whose data or status changed less than this long ago is not kept (the times of
// a file system tick coarsely: two writes in one tick may leave the same version).
const std::int64_t kRecienteNs = 2000000000;

// Sets both bounds (0: nothing is kept); entries over them go at once.
MARDEK_API void limites(std::size_t entradas, std::size_t memoria);
// The digest of version v, when it is kept: true and *resumen.
MARDEK_API bool busca(const VersionFichero& v, std::uint64_t* resumen);
// Whether version v may be kept: it did not change within kRecienteNs.
MARDEK_API bool asentada(const VersionFichero& v);
// Keeps the digest of version v (the caller has checked asentada).
MARDEK_API void anota(const VersionFichero& v, std::uint64_t resumen);
MARDEK_API void olvida(const VersionFichero& v);
MARDEK_API void vacia();
MARDEK_API std::size_t entradas();   // kept now
MARDEK_API std::size_t memoria();    // bytes they are counted as

// The digest of the whole of the open file f, as the stream's end record carries it: kept
// for its version, or read now (from position 0, pread-like where it can; the file's
// position is left anywhere) and kept. false when the file cannot be read whole; *v, when
// given, gets the version it is kept under.
MARDEK_API bool deFichero(mk_file_t f, std::uint64_t* resumen, VersionFichero* v = nullptr);

}   // namespace resumenes

#endif
