// Win32 side of the console (plataforma.h): standard output through WriteFile, the key wait
// on a console.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "C_consola.h"
#include "plataforma.h"

namespace plat {

namespace {

// One argument of a command line: where it stands (quotes included) and what it says.
struct Trozo {
  std::size_t ini, fin;
  std::wstring valor;
};

// Splits a command line with the runtime's rules (those of CommandLineToArgvW): the program
// name up to a space or between quotes, as it stands; then, outside quotes, spaces and tabs
// separate; 2n backslashes and a quote give n backslashes and open or close quotes, 2n+1 and
// a quote give n backslashes and a quote; "" inside quotes gives a quote.
std::vector<Trozo> trocea(const wchar_t* c) {
  std::vector<Trozo> r;
  std::size_t i = 0;
  Trozo t;
  t.ini = 0;
  if (c[0] == L'"') {
    for (i = 1; c[i] && c[i] != L'"'; ++i) t.valor += c[i];
    if (c[i]) ++i;
  } else {
    for (; c[i] && c[i] != L' ' && c[i] != L'\t'; ++i) t.valor += c[i];
  }
  t.fin = i;
  r.push_back(t);
  for (;;) {
    while (c[i] == L' ' || c[i] == L'\t') ++i;
    if (!c[i]) break;
    t.ini = i;
    t.valor.clear();
    bool comillas = false;
    while (c[i] && (comillas || (c[i] != L' ' && c[i] != L'\t'))) {
      if (c[i] == L'\\') {
        std::size_t n = 0;
        while (c[i] == L'\\') ++n, ++i;
        if (c[i] == L'"') {
          t.valor.append(n / 2, L'\\');
          if (n % 2) t.valor += c[i++];
        } else {
          t.valor.append(n, L'\\');
        }
      } else if (c[i] == L'"') {
        if (comillas && c[i + 1] == L'"') {
          t.valor += L'"';
          i += 2;
        } else {
          comillas = !comillas;
          ++i;
        }
      } else {
        t.valor += c[i++];
      }
    }
    t.fin = i;
    r.push_back(t);
  }
  return r;
}

std::string utf8(const wchar_t* w) {
  int k = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(k > 0 ? static_cast<std::size_t>(k) : 1u, '\0');
  if (k > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], k, nullptr, nullptr);
  s.resize(std::char_traits<char>::length(s.c_str()));
  return s;
}

// What argumentos() saw: the UTF-8 copies, the runtime's argv, and where each argument
// stands in the process's command line (the one process lists show), when that split was
// certain.
struct Argumentos {
  std::vector<std::string> textos;
  std::vector<char*> punteros;
  char** argv = nullptr;
  std::vector<Trozo> trozos;
};

Argumentos& argumentosVistos() {
  static Argumentos a;
  return a;
}

// CommandLineToArgvW, from shell32 loaded on first use only: linked at load time, shell32
// would bring user32 and gdi32 into every process of the library, and with them a cost on
// every thread that starts.
LPWSTR* separa(const wchar_t* linea, int* n) {
  typedef LPWSTR*(WINAPI * Separa)(LPCWSTR, int*);
  static Separa f = [] {
    HMODULE m = LoadLibraryW(L"shell32.dll");
    return m ? reinterpret_cast<Separa>(
                   reinterpret_cast<void (*)()>(GetProcAddress(m, "CommandLineToArgvW")))
             : nullptr;
  }();
  return f ? f(linea, n) : nullptr;
}

}   // namespace

char** argumentos(int argc, char** argv) {
  Argumentos& a = argumentosVistos();
  int n = 0;
  const wchar_t* linea = GetCommandLineW();
  LPWSTR* w = separa(linea, &n);
  if (!w) return argv;
  std::vector<std::string> t;
  for (int i = 0; i < n; ++i) t.push_back(utf8(w[i]));
  std::vector<Trozo> trozos = trocea(linea);
  bool mismos = trozos.size() == static_cast<std::size_t>(n);
  for (int i = 0; i < n; ++i) {
    std::size_t k = static_cast<std::size_t>(i);
    mismos = mismos && trozos[k].valor == w[i];
    C_consola::borra(w[i], std::char_traits<wchar_t>::length(w[i]) * sizeof(wchar_t));
  }
  LocalFree(w);   // the texts are copied: none (the key among them) stays in freed memory
  if (n != argc) return argv;   // parsed differently from the runtime's argv: keep argv
  a.textos.swap(t);
  a.punteros.clear();
  for (std::string& s : a.textos) a.punteros.push_back(&s[0]);
  a.punteros.push_back(nullptr);
  a.argv = argv;
  if (mismos) a.trozos.swap(trozos);
  return a.punteros.data();
}

void borraArgumento(char* arg) {
  Argumentos& a = argumentosVistos();
  for (std::size_t i = 0; i < a.textos.size(); ++i) {
    if (arg != a.punteros[i] && arg != a.argv[i]) continue;
    // Both copies of the program's, and the command line that process lists read (the one
    // GetCommandLineW returns lives in the process's start-up block): spaces in its place.
    C_consola::borra(a.punteros[i], std::char_traits<char>::length(a.punteros[i]));
    C_consola::borra(a.argv[i], std::char_traits<char>::length(a.argv[i]));
    if (i < a.trozos.size()) {
      wchar_t* linea = GetCommandLineW();
      for (std::size_t k = a.trozos[i].ini; k < a.trozos[i].fin; ++k) linea[k] = L' ';
      C_consola::borra(&a.trozos[i].valor[0], a.trozos[i].valor.size() * sizeof(wchar_t));
    }
    return;
  }
  C_consola::borra(arg, std::char_traits<char>::length(arg));
}

namespace {

// What was buffered in flujo first, then one WriteFile for the line, untranslated, as
// write() on POSIX; only a short write continues with the rest.
bool escribeEn(std::FILE* flujo, DWORD cual, const char* datos, std::size_t n) {
  std::fflush(flujo);
  HANDLE h = GetStdHandle(cual);
  if (h == NULL || h == INVALID_HANDLE_VALUE) return false;
  while (n > 0) {
    DWORD pide = n > 0x10000000u ? 0x10000000u : static_cast<DWORD>(n);
    DWORD hechos = 0;
    if (!WriteFile(h, datos, pide, &hechos, NULL) || hechos == 0) return false;
    datos += hechos;
    n -= hechos;
  }
  return true;
}

}   // namespace

bool escribeSalida(const char* datos, std::size_t n) {
  return escribeEn(stdout, STD_OUTPUT_HANDLE, datos, n);
}

// A write to a closed pipe fails with an error on Windows; nothing ends the process.
void protegeSalida() {}

namespace {

// Set (manual reset) by the first stop request and never reset.
HANDLE eventoParada = NULL;
volatile LONG paradasPedidas = 0;
const DWORD kSalidaControlC = 0xC000013Au;   // STATUS_CONTROL_C_EXIT, what Ctrl+C gives

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI alPedirParada(DWORD tipo) {
  switch (tipo) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  if (InterlockedIncrement(&paradasPedidas) > 1) {
    // The second request: the end the default handler would give, without waiting.
    TerminateProcess(GetCurrentProcess(), kSalidaControlC);
    return TRUE;
  }
  SetEvent(eventoParada);
  // After a close, log-off or shut-down the system ends the process as soon as this
  // handler returns: it waits instead, until the program's own end (or the system's).
  if (tipo == CTRL_CLOSE_EVENT || tipo == CTRL_LOGOFF_EVENT || tipo == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

}   // namespace

void atiendeParada() {
  if (eventoParada) return;
  eventoParada = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (!eventoParada) return;            // stop requests keep ending the process at once
  SetConsoleCtrlHandler(NULL, FALSE);   // Ctrl+C on, also in a process started with it off
  if (!SetConsoleCtrlHandler(alPedirParada, TRUE)) {
    CloseHandle(eventoParada);
    eventoParada = NULL;
  }
}

bool esperaParada(int ms) {
  DWORD espera = ms < 0 ? 0 : static_cast<DWORD>(ms);
  if (!eventoParada) {
    Sleep(espera);
    return false;
  }
  return WaitForSingleObject(eventoParada, espera) == WAIT_OBJECT_0;
}

void pausa() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD modo;
  // GetConsoleMode fails for files, pipes and NUL (which _isatty would take for a
  // terminal): then there is nobody to press a key, as on POSIX without a terminal.
  if (h == NULL || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &modo)) return;
  static const char kAviso[] = "Pulse una tecla para continuar . . . ";
  escribeSalida(kAviso, sizeof kAviso - 1);
  FlushConsoleInputBuffer(h);
  for (;;) {
    INPUT_RECORD ev;
    DWORD leidos = 0;
    if (!ReadConsoleInputA(h, &ev, 1, &leidos) || leidos == 0) break;
    if (ev.EventType == KEY_EVENT && ev.Event.KeyEvent.bKeyDown) break;
  }
  escribeSalida("\r\n", 2);
}

// ---- interactive client programs ----

namespace {

HANDLE manejador(int flujo) {
  return GetStdHandle(flujo == C_consola::kEntrada  ? STD_INPUT_HANDLE
                      : flujo == C_consola::kSalida ? STD_OUTPUT_HANDLE
                                                    : STD_ERROR_HANDLE);
}

}   // namespace

// GetConsoleMode succeeds on console handles only: files, pipes and NUL are not terminals.
bool esTerminal(int flujo) {
  HANDLE h = manejador(flujo);
  DWORD modo;
  return h != NULL && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &modo) != 0;
}

int columnas() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == NULL || h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool escribeError(const char* datos, std::size_t n) {
  return escribeEn(stderr, STD_ERROR_HANDLE, datos, n);
}

bool leeOculto(const char* aviso, char* buf, std::size_t n) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD antes;
  if (h == NULL || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &antes)) return false;
  SetConsoleMode(h, (antes | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT);
  if (aviso) escribeError(aviso, std::char_traits<char>::length(aviso));
  // Read as UTF-16 and handed out as UTF-8, the encoding of every text in this system.
  std::wstring linea;
  bool ok = false;
  for (;;) {
    wchar_t c;
    DWORD leidos = 0;
    if (!ReadConsoleW(h, &c, 1, &leidos, nullptr) || leidos == 0) break;
    if (c == L'\r' || c == L'\n') {
      ok = true;
      break;
    }
    linea += c;
  }
  SetConsoleMode(h, antes);
  FlushConsoleInputBuffer(h);   // the LF behind the CR
  escribeError("\r\n", 2);
  std::string u = utf8(linea.c_str());
  if (!linea.empty()) C_consola::borra(&linea[0], linea.size() * sizeof(wchar_t));
  bool cabe = u.size() < n;
  if (ok && cabe) std::memcpy(buf, u.c_str(), u.size() + 1);
  if (!u.empty()) C_consola::borra(&u[0], u.size());
  if (!ok || !cabe) {
    C_consola::borra(buf, n);
    return false;
  }
  return true;
}

}   // namespace plat
