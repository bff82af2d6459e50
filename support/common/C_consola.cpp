#include "C_consola.h"

#include <ctime>

#include "plataforma.h"

void C_consola::borra(void* p, std::size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

bool C_consola::hora(std::int64_t t, char* hora) {
  hora[0] = '\0';
  std::tm tm;
  if (!plat::horaLocal(t, &tm)) return false;
  // A year outside 0..9999 would not fit the 19 characters.
  if (tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) return false;
  if (std::strftime(hora, kLenHora, "%Y-%m-%d %H:%M:%S", &tm) != kLenHora - 1) {
    hora[0] = '\0';
    return false;
  }
  return true;
}
