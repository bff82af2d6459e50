#include "flujo.h"

#include <xxhash.h>

#include <algorithm>

namespace flujo {

namespace {

XXH3_state_t* xx(void* e) { return static_cast<XXH3_state_t*>(e); }

const char* const kInesperado = "Mensaje inesperado en la transferencia";

}   // namespace

Receptor::Receptor()
    : estado_(XXH3_createState()),
      tamano_(-1),
      recibidos_(0),
      datos_(nullptr),
      nDatos_(0),
      malformado_(false),
      abandonado_(false),
      motivo_(nullptr) {
  empieza();
}

Receptor::~Receptor() { XXH3_freeState(xx(estado_)); }

void Receptor::empieza() {
  if (estado_) XXH3_64bits_reset(xx(estado_));
  tamano_ = -1;
  recibidos_ = 0;
  datos_ = nullptr;
  nDatos_ = 0;
  malformado_ = abandonado_ = false;
  motivo_ = nullptr;
}

void Receptor::prefijo(const void* p, std::size_t n) {
  if (estado_ && n > 0) XXH3_64bits_update(xx(estado_), p, n);
}

std::uint64_t Receptor::resumen() const { return estado_ ? XXH3_64bits_digest(xx(estado_)) : 0; }

Receptor::Paso Receptor::fuera(const char* motivo) {
  motivo_ = motivo;
  return Paso::kFueraDePaso;
}

Receptor::Paso Receptor::alimenta(const char* p, int len, std::int64_t resto) {
  datos_ = nullptr;
  nDatos_ = 0;
  if (!estado_) return fuera("Sin memoria para la transferencia");
  const char tipo = len > 0 && p ? p[0] : 0;
  const std::int64_t largo = len + (resto > 0 ? resto : 0);   // the whole package
  switch (tipo) {
    case kTamano: {
      if (tamano_ >= 0 || largo != kLargoNumero) return fuera(kInesperado);
      const std::int64_t v = static_cast<std::int64_t>(leeLe64(p + 1));
      if (v < 0) return fuera(kInesperado);
      tamano_ = v;
      return Paso::kSigue;
    }
    case kDatos: {
      const std::int64_t n = largo - 1;
      if (tamano_ < 0 || n < 1 || n > kMaxDatos || n > tamano_ - recibidos_)
        return fuera(kInesperado);
      recibidos_ += n;
      datos_ = p + 1;
      nDatos_ = len - 1;
      if (nDatos_ > 0) XXH3_64bits_update(xx(estado_), datos_, static_cast<std::size_t>(nDatos_));
      return Paso::kGuarda;
    }
    case kFin:
      // A malformed or early terminal still ends the sender's part.
      if (tamano_ < 0 || largo != kLargoNumero) {
        malformado_ = true;
        motivo_ = kInesperado;
        return Paso::kMal;
      }
      if (recibidos_ != tamano_) {
        motivo_ = kInesperado;
        return Paso::kMal;
      }
      if (leeLe64(p + 1) != resumen()) {
        motivo_ = "Resumen distinto, datos descartados";
        return Paso::kMal;
      }
      return Paso::kBien;
    case kAbandona:
      abandonado_ = true;
      malformado_ = largo != 1;
      motivo_ = "Transferencia abandonada por el otro extremo";
      return Paso::kMal;
    default:
      return fuera(kInesperado);
  }
}

void Receptor::masDatos(const void* p, std::size_t n) {
  if (estado_ && n > 0) XXH3_64bits_update(xx(estado_), p, n);
}

bool Emisor::empieza(std::int64_t desde, std::int64_t tamano, std::int64_t porDatos,
                     const void* anuncio, int lenAnuncio) {
  if (desde < 0 || tamano < 0 || porDatos < 1 || porDatos > kMaxDatos || lenAnuncio < 0 ||
      lenAnuncio > kMaxAnuncio || (lenAnuncio > 0 && !anuncio))
    return false;
  desde_ = desde;
  tamano_ = tamano;
  porDatos_ = porDatos;
  hechos_ = 0;
  primero_ = true;
  char* p = cab_;
  if (lenAnuncio > 0) {
    ponLe32(p, static_cast<std::uint32_t>(lenAnuncio));
    std::memcpy(p + kCabecera, anuncio, static_cast<std::size_t>(lenAnuncio));
    p += kCabecera + lenAnuncio;
  }
  char num[kLenLe64];
  ponLe64(num, static_cast<std::uint64_t>(tamano));
  p = ponPaquete(p, kTamano, num, kLenLe64);
  delante_ = static_cast<int>(p - cab_);
  return true;
}

bool Emisor::siguiente(Tramo* t) {
  if (hechos_ == tamano_ && !(primero_ && tamano_ == 0)) return false;
  const std::int64_t n = std::min(porDatos_, tamano_ - hechos_);
  char* p = cab_ + (primero_ ? delante_ : 0);
  t->cabecera = primero_ ? cab_ : p;
  if (n > 0) p = ponPaquete(p, kDatos, nullptr, n) - n;   // the data come from the file
  t->nCabecera = static_cast<int>(p - t->cabecera);
  t->pos = desde_ + hechos_;
  t->n = static_cast<int>(n);
  hechos_ += n;
  primero_ = false;
  return true;
}

const char* Emisor::fin(std::uint64_t resumen) {
  char num[kLenLe64];
  ponLe64(num, resumen);
  ponPaquete(fin_, kFin, num, kLenLe64);
  return fin_;
}

const char* Emisor::abandona() {
  ponPaquete(fin_, kAbandona, nullptr, 0);
  return fin_;
}

}   // namespace flujo
