// POSIX side of the console: standard output through write(), the key wait on a terminal.
#include <errno.h>
#include <signal.h>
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
