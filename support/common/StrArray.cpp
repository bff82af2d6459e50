#include "StrArray.h"

#include <cstdlib>
#include <cstring>
#include <new>

StrArray::StrArray()
    : datos_(static_cast<char*>(std::malloc(1))),
      len_(0),
      cap_(1),
      offs_(nullptr),
      count_(0),
      capOffs_(0) {
  if (!datos_) throw std::bad_alloc();
  datos_[0] = '\0';
}

StrArray::~StrArray() {
  std::free(datos_);
  std::free(offs_);
}

void StrArray::add(const char* texto) {
  if (!texto) texto = "";
  int n = static_cast<int>(std::strlen(texto)) + 1;
  if (len_ + n > cap_) {
    int nueva = cap_;
    while (len_ + n > nueva) nueva *= 2;
    char* d = static_cast<char*>(std::realloc(datos_, static_cast<size_t>(nueva)));
    if (!d) throw std::bad_alloc();
    datos_ = d;
    cap_ = nueva;
  }
  if (count_ == capOffs_) {
    int nueva = capOffs_ ? capOffs_ * 2 : 16;
    int* o = static_cast<int*>(std::realloc(offs_, sizeof(int) * static_cast<size_t>(nueva)));
    if (!o) throw std::bad_alloc();
    offs_ = o;
    capOffs_ = nueva;
  }
  std::memcpy(datos_ + len_, texto, static_cast<size_t>(n));
  offs_[count_++] = len_;
  len_ += n;
}

void StrArray::clear() {
  len_ = 0;
  count_ = 0;
  datos_[0] = '\0';
}

void StrArray::libera() {
  if (char* d = static_cast<char*>(std::realloc(datos_, 1))) {
    datos_ = d;
    cap_ = 1;
  }
  std::free(offs_);
  offs_ = nullptr;
  capOffs_ = 0;
  clear();
}

long long StrArray::reservado() const {
  return static_cast<long long>(cap_) + static_cast<long long>(capOffs_) * sizeof(int);
}

const char* StrArray::get(int i) const {
  if (i < 0 || i >= count_) return nullptr;
  return datos_ + offs_[i];
}
