// Copying a text into a fixed-size field.
#ifndef MARDEK_COPIA_TEXTO_H
#define MARDEK_COPIA_TEXTO_H

#include <cstddef>
#include <cstring>

// Copies texto with its terminator into the field of n bytes when it fits (fewer than n
// characters) and returns true. A longer text is refused, never cut (a cut name or path
// would name something else): the field is left empty and the result is false. A null text
// counts as empty.
inline bool copiaSiCabe(char* campo, std::size_t n, const char* texto) {
  if (n == 0) return false;
  campo[0] = '\0';
  if (!texto) return true;
  const std::size_t len = std::strlen(texto);
  if (len >= n) return false;
  std::memcpy(campo, texto, len + 1);
  return true;
}

#endif
