// The bulk stream of one file (docs/PROTOCOL.md, section 2): its records, their sizes and
// framing, written once for every end that speaks it (the engine's threads, the server's and
// the client's direct streams of the extensions), and the receiver's checks as a state
// machine that touches no socket, file or thread: the caller reads the packages, hands each
// to the machine, and does what it answers.
#ifndef MARDEK_FLUJO_H
#define MARDEK_FLUJO_H

#include <cstdint>
#include <cstring>

#include "codigo_le.h"
#include "mardek_export.h"

namespace flujo {

// Record types, the first byte of each stream package.
const char kTamano = 'S';     // sender: int64 size
const char kDatos = 'D';      // sender: data bytes
const char kFin = 'E';        // sender: uint64 digest (XXH3-64 of all the data), all data sent
const char kAbandona = 'A';   // sender: gives up
const char kGuardado = 'K';   // receiver: everything stored, digest right
const char kCancela = 'C';    // receiver: cancelled or failed

const int kCabecera = 4;                      // the package length in front of each
const int kLargoNumero = 1 + kLenLe64;        // 'S' and 'E': type and a 64-bit number
const int kCabeceraDatos = kCabecera + 1;     // length and 'D' in front of the data
const std::int64_t kMaxDatos = 1024 * 1024;   // data bytes one 'D' may carry

// Writes the framing of one package (length, type) at p and the n body bytes behind it (a
// null body leaves the bytes already standing there); returns the byte after it.
inline char* ponPaquete(char* p, char tipo, const char* cuerpo, std::int64_t n) {
  ponLe32(p, static_cast<std::uint32_t>(n + 1));
  p[kCabecera] = tipo;
  if (cuerpo && n > 0) std::memmove(p + kCabecera + 1, cuerpo, static_cast<std::size_t>(n));
  return p + kCabecera + 1 + n;
}

// The sender's side of one stream whose data come from a file and whose digest is known:
// what to write next, as header bytes, then a range of the file, then (after the last) the
// end record. The caller writes them as it can: the range straight from the system's cache
// (sendfile), or read and sent (a platform without it, an encrypted socket).
class MARDEK_API Emisor {
public:
  struct Tramo {
    const char* cabecera;   // bytes to write first (the framing; the announcement and 'S'
    int nCabecera;          // in front of the first one)
    std::int64_t pos;       // then n bytes of the file from pos
    int n;
  };
  // A stream of the file's bytes [desde, desde + tamano), in 'D' packages of at most
  // porDatos bytes (1 .. kMaxDatos), behind the package anuncio (lenAnuncio bytes, at most
  // kMaxAnuncio; none when 0).
  static const int kMaxAnuncio = 16;
  bool empieza(std::int64_t desde, std::int64_t tamano, std::int64_t porDatos,
               const void* anuncio = nullptr, int lenAnuncio = 0);
  // The next piece: true with *t; false once every data byte has been handed out.
  bool siguiente(Tramo* t);
  bool acabado() const { return hechos_ == tamano_; }
  std::int64_t hechos() const { return hechos_; }   // data bytes handed out
  // The end record with the whole file's digest, framed (kLenFin bytes).
  static const int kLenFin = kCabecera + kLargoNumero;
  const char* fin(std::uint64_t resumen);
  // The sender's giving up, framed (kCabecera + 1 bytes).
  static const int kLenAbandona = kCabecera + 1;
  const char* abandona();

private:
  char cab_[kCabecera + kMaxAnuncio + kCabecera + kLargoNumero + kCabeceraDatos];
  char fin_[kLenFin];
  std::int64_t desde_ = 0;
  std::int64_t tamano_ = 0;
  std::int64_t porDatos_ = 1;
  std::int64_t hechos_ = 0;
  int delante_ = 0;   // bytes of announcement and 'S' in front of the first data header
  bool primero_ = true;
};

// The receiver's side of one stream. empieza, then each package in order to alimenta; data
// are digested as they pass. A package may come begun (its first bytes, with resto more to
// come): a 'D' then hands out what is here, and the caller passes the rest through
// masDatos as it arrives.
class MARDEK_API Receptor {
public:
  enum class Paso {
    kSigue,         // 'S' taken: the next package
    kGuarda,        // data: store nDatos() bytes from datos() (then their rest, if begun)
    kBien,          // 'E', every byte came and the digest is right: answer 'K' once stored
    kMal,           // the sender's terminal, but the stream is not right (an 'A', a short or
                    // wrong 'E', or a malformed terminal: malformado()): answer 'C', in step
    kFueraDePaso,   // a package that cannot be here (motivo()): the stream is broken
  };

  Receptor();
  ~Receptor();
  Receptor(const Receptor&) = delete;
  Receptor& operator=(const Receptor&) = delete;
  bool valido() const { return estado_ != nullptr; }   // false: no memory for the digest

  // A new stream; the bytes given to prefijo afterwards (those held from an earlier try)
  // come before its data in the digest.
  void empieza();
  void prefijo(const void* p, std::size_t n);
  std::uint64_t resumen() const;   // the digest of the bytes so far

  Paso alimenta(const char* p, int len, std::int64_t resto = 0);
  void masDatos(const void* p, std::size_t n);   // the rest of a begun 'D', in order

  const char* datos() const { return datos_; }
  std::int64_t nDatos() const { return nDatos_; }
  std::int64_t tamano() const { return tamano_; }   // announced; -1 before 'S'
  std::int64_t recibidos() const { return recibidos_; }
  bool malformado() const { return malformado_; }
  bool abandonado() const { return abandonado_; }
  const char* motivo() const { return motivo_; }

private:
  Paso fuera(const char* motivo);
  void* estado_;   // XXH3 state
  std::int64_t tamano_;
  std::int64_t recibidos_;
  const char* datos_;
  std::int64_t nDatos_;
  bool malformado_;
  bool abandonado_;
  const char* motivo_;
};

}   // namespace flujo

#endif
