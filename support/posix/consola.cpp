// POSIX side of the console: standard output through write(), the key wait on a terminal.
#include <errno.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "C_consola.h"

char** C_consola::argumentos(int argc, char** argv) {
  (void)argc;
  return argv;   // the bytes as given; the system's locale is UTF-8
}

void C_consola::borraArgumento(char* arg) {
  if (arg) borra(arg, std::strlen(arg));   // argv is what /proc/<pid>/cmdline shows
}

bool C_consola::escribe(const char* datos, std::size_t n) {
  std::fflush(stdout);
  // One write() for the line; a pipe takes up to PIPE_BUF bytes whole. Only a short write
  // (a full disk, a signal) continues with the rest.
  while (n > 0) {
    ssize_t r = ::write(STDOUT_FILENO, datos, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    datos += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

namespace {

// One byte from standard input; false at its end or on an error.
bool leeTecla() {
  char c;
  for (;;) {
    ssize_t r = ::read(STDIN_FILENO, &c, 1);
    if (r == 1) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

void C_consola::protegeSalida() { ::signal(SIGPIPE, SIG_IGN); }

void C_consola::pausa() {
  if (!::isatty(STDIN_FILENO)) return;
  static const char kAviso[] = "Pulse una tecla para continuar . . . ";
  escribe(kAviso, sizeof kAviso - 1);
  termios antes;
  if (::tcgetattr(STDIN_FILENO, &antes) != 0) {
    leeTecla();
  } else {
    // Without line input or echo, one key press ends the wait.
    termios crudo = antes;
    crudo.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    crudo.c_cc[VMIN] = 1;
    crudo.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &crudo);
    leeTecla();
    ::tcsetattr(STDIN_FILENO, TCSANOW, &antes);
  }
  escribe("\n", 1);
}

// ---- interactive client programs ----

namespace {

int descriptor(int flujo) {
  return flujo == C_consola::kEntrada ? STDIN_FILENO
         : flujo == C_consola::kSalida ? STDOUT_FILENO
                                       : STDERR_FILENO;
}

}  // namespace

bool C_consola::esTerminal(int flujo) { return ::isatty(descriptor(flujo)) == 1; }

int C_consola::columnas() {
  winsize w;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &w) != 0) return 0;
  return w.ws_col;
}

bool C_consola::escribeError(const char* datos, std::size_t n) {
  std::fflush(stderr);
  while (n > 0) {
    ssize_t r = ::write(STDERR_FILENO, datos, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    datos += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool C_consola::leeOculto(const char* aviso, char* buf, std::size_t n) {
  if (!buf || n == 0) return false;
  buf[0] = '\0';
  termios antes;
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &antes) != 0) return false;
  // Echo off before the prompt shows, so nothing typed after it is ever echoed.
  termios oculto = antes;
  oculto.c_lflag &= static_cast<tcflag_t>(~ECHO);
  oculto.c_lflag |= ICANON;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &oculto);
  if (aviso) escribeError(aviso, std::strlen(aviso));
  std::size_t k = 0;
  bool ok = false, cabe = true;
  for (;;) {
    char c;
    ssize_t r = ::read(STDIN_FILENO, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) break;   // end of input or an error: no line
    if (c == '\n' || c == '\r') {
      ok = true;
      break;
    }
    if (k + 1 < n) {
      buf[k++] = c;
    } else {
      cabe = false;
    }
  }
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &antes);
  escribeError("\n", 1);   // the line end that the hidden input did not show
  if (!ok || !cabe) {
    borra(buf, n);
    return false;
  }
  buf[k] = '\0';
  return true;
}
