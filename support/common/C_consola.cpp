#include "C_consola.h"

#include <ctime>

#include "plataforma.h"

// What differs by platform is behind plataforma.h (support/posix/consola.cpp,
// support/win32/consola.cpp); the class is written here once.

char** C_consola::argumentos(int argc, char** argv) { return plat::argumentos(argc, argv); }

void C_consola::borraArgumento(char* arg) {
  if (arg) plat::borraArgumento(arg);
}

bool C_consola::escribe(const char* datos, std::size_t n) { return plat::escribeSalida(datos, n); }

bool C_consola::escribeError(const char* datos, std::size_t n) {
  return plat::escribeError(datos, n);
}

void C_consola::pausa() { plat::pausa(); }

void C_consola::protegeSalida() { plat::protegeSalida(); }

void C_consola::atiendeParada() { plat::atiendeParada(); }

bool C_consola::esperaParada(int ms) { return plat::esperaParada(ms); }

bool C_consola::esTerminal(int flujo) { return plat::esTerminal(flujo); }

int C_consola::columnas() { return plat::columnas(); }

bool C_consola::leeOculto(const char* aviso, char* buf, std::size_t n) {
  if (!buf || n == 0) return false;
  buf[0] = '\0';
  return plat::leeOculto(aviso, buf, n);
}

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
