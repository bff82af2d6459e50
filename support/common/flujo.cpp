#include "flujo.h"

#include <xxhash.h>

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

}   // namespace flujo
