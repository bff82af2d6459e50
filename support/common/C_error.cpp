#include "C_error.h"

#include <cstdio>

#include "plataforma.h"

C_error::C_error() : codigo_(0), veces_(0) {
  origen_[0] = '\0';
  texto_[0] = '\0';
}

void C_error::pon_win(const char* origen) {
  codigo_ = plat::ultimoError();
  ++veces_;
  std::snprintf(origen_, sizeof origen_, "%s", origen ? origen : "");
  plat::textoError(codigo_, texto_, sizeof texto_);
}
