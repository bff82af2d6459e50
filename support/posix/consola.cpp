// POSIX side of the console (plataforma.h): standard output through write(), the key wait on a
// terminal.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "C_consola.h"
#include "plataforma.h"
#include "plataforma_posix.h"

namespace plat {

char** argumentos(int argc, char** argv) {
  (void)argc;
  return argv;   // the bytes as given; the system's locale is UTF-8
}

void borraArgumento(char* arg) {
  C_consola::borra(arg, std::strlen(arg));   // argv is what /proc/<pid>/cmdline shows
}

namespace {

// What was buffered in flujo first, then one write() for the line; a pipe takes up to
// PIPE_BUF bytes whole. Only a short write (a full disk, a signal) continues with the rest.
bool escribeEn(std::FILE* flujo, int fd, const char* datos, std::size_t n) {
  std::fflush(flujo);
  while (n > 0) {
    ssize_t r = ::write(fd, datos, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    datos += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}   // namespace

bool escribeSalida(const char* datos, std::size_t n) {
  return escribeEn(stdout, STDOUT_FILENO, datos, n);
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

}   // namespace

std::atomic<bool> sigpipeIgnorado{false};

void protegeSalida() {
  if (::signal(SIGPIPE, SIG_IGN) != SIG_ERR) sigpipeIgnorado.store(true, std::memory_order_relaxed);
}

namespace {

// A stop request is one byte in this pipe, written by the signal handler (write() is safe
// there) and never read, so a wait after the request ends at once too.
int tuberiaParada[2] = {-1, -1};
std::atomic<int> paradasPedidas{0};   // lock-free, so the handler may touch it
static_assert(ATOMIC_INT_LOCK_FREE == 2, "an int the signal handler can count in");

extern "C" void alPedirParada(int sig) {
  if (paradasPedidas.fetch_add(1) > 0) {
    // The second request: what the signal does without a handler.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  int guardado = errno;
  char c = 'p';
  ssize_t r = ::write(tuberiaParada[1], &c, 1);   // a full pipe already holds a request
  (void)r;
  errno = guardado;
}

}   // namespace

void atiendeParada() {
  if (tuberiaParada[0] >= 0) return;
  if (::pipe(tuberiaParada) != 0) return;   // stop requests keep ending the process at once
  for (int fd : tuberiaParada) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = alPedirParada;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

bool esperaParada(int ms) {
  using Reloj = std::chrono::steady_clock;
  Reloj::time_point fin = Reloj::now() + std::chrono::milliseconds(ms);
  for (;;) {
    long queda = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now()).count());
    if (queda < 0) queda = 0;
    if (tuberiaParada[0] < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(queda));
      return false;
    }
    pollfd p;
    p.fd = tuberiaParada[0];
    p.events = POLLIN;
    p.revents = 0;
    int r = ::poll(&p, 1, static_cast<int>(queda));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return paradasPedidas.load() > 0;
    if (paradasPedidas.load() > 0) return true;
  }
}

void pausa() {
  if (!::isatty(STDIN_FILENO)) return;
  static const char kAviso[] = "Pulse una tecla para continuar . . . ";
  escribeSalida(kAviso, sizeof kAviso - 1);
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
  escribeSalida("\n", 1);
}

// ---- interactive client programs ----

namespace {

int descriptor(int flujo) {
  return flujo == C_consola::kEntrada  ? STDIN_FILENO
         : flujo == C_consola::kSalida ? STDOUT_FILENO
                                       : STDERR_FILENO;
}

}   // namespace

bool esTerminal(int flujo) { return ::isatty(descriptor(flujo)) == 1; }

int columnas() {
  winsize w;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &w) != 0) return 0;
  return w.ws_col;
}

bool escribeError(const char* datos, std::size_t n) {
  return escribeEn(stderr, STDERR_FILENO, datos, n);
}

bool leeOculto(const char* aviso, char* buf, std::size_t n) {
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
    C_consola::borra(buf, n);
    return false;
  }
  buf[k] = '\0';
  return true;
}

}   // namespace plat
