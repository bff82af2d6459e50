// Win32 side of the console: standard output through WriteFile, the key wait on a console.
#include <windows.h>

#include <cstdio>

#include "C_consola.h"

bool C_consola::escribe(const char* datos, std::size_t n) {
  std::fflush(stdout);
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == NULL || h == INVALID_HANDLE_VALUE) return false;
  // One WriteFile for the line, untranslated, as write() on POSIX; only a short write
  // continues with the rest.
  while (n > 0) {
    DWORD pide = n > 0x10000000u ? 0x10000000u : static_cast<DWORD>(n);
    DWORD hechos = 0;
    if (!WriteFile(h, datos, pide, &hechos, NULL) || hechos == 0) return false;
    datos += hechos;
    n -= hechos;
  }
  return true;
}

void C_consola::pausa() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD modo;
  // GetConsoleMode fails for files, pipes and NUL (which _isatty would take for a
  // terminal): then there is nobody to press a key, as on POSIX without a terminal.
  if (h == NULL || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &modo)) return;
  static const char kAviso[] = "Pulse una tecla para continuar . . . ";
  escribe(kAviso, sizeof kAviso - 1);
  FlushConsoleInputBuffer(h);
  for (;;) {
    INPUT_RECORD ev;
    DWORD leidos = 0;
    if (!ReadConsoleInputA(h, &ev, 1, &leidos) || leidos == 0) break;
    if (ev.EventType == KEY_EVENT && ev.Event.KeyEvent.bKeyDown) break;
  }
  escribe("\r\n", 2);
}
