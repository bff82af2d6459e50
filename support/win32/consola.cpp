// Win32 side of the console: standard output through WriteFile, the key wait on a console.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "C_consola.h"

char** C_consola::argumentos(int argc, char** argv) {
  static std::vector<std::string> textos;
  static std::vector<char*> punteros;
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return argv;
  std::vector<std::string> t;
  for (int i = 0; i < n; ++i) {
    int k = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(k > 0 ? static_cast<std::size_t>(k) : 1u, '\0');
    if (k > 0) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, &s[0], k, nullptr, nullptr);
    s.resize(std::char_traits<char>::length(s.c_str()));
    t.push_back(s);
  }
  LocalFree(w);
  if (n != argc) return argv;   // parsed differently from the runtime's argv: keep argv
  textos.swap(t);
  punteros.clear();
  for (std::string& s : textos) punteros.push_back(&s[0]);
  punteros.push_back(nullptr);
  return punteros.data();
}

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
