// POSIX side: sockets. Every socket is non-blocking; waits are poll() with a bound.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#endif
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "C_red.h"
#include "plataforma.h"
#include "plataforma_posix.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace plat {

bool iniciaRed() { return true; }

namespace {

void ajusta(int s) {
  int fl = fcntl(s, F_GETFL);
  if (fl >= 0) fcntl(s, F_SETFL, fl | O_NONBLOCK);
  fcntl(s, F_SETFD, FD_CLOEXEC);
  int uno = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
#if defined(SO_NOSIGPIPE)
  setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &uno, sizeof uno);
#endif
}

// poll() for one event, retrying on EINTR with the time left. 1 ready, 0 timeout, -1 error.
int espera(int s, short evento, int esperaMs) {
  std::int64_t fin = relojMs() + (esperaMs > 0 ? esperaMs : 0);
  for (;;) {
    pollfd p;
    p.fd = s;
    p.events = evento;
    p.revents = 0;
    std::int64_t resta = fin - relojMs();
    int r = ::poll(&p, 1, resta > 0 ? static_cast<int>(resta) : 0);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

addrinfo* resuelve(const char* host, int puerto, bool pasivo) {
  addrinfo pista;
  memset(&pista, 0, sizeof pista);
  pista.ai_family = AF_UNSPEC;
  pista.ai_socktype = SOCK_STREAM;
  pista.ai_flags = pasivo ? AI_PASSIVE : 0;
  char serv[16];
  std::snprintf(serv, sizeof serv, "%d", puerto);
  const char* h = (host && *host) ? host : nullptr;
  addrinfo* res = nullptr;
  if (getaddrinfo(h, serv, &pista, &res) != 0) return nullptr;
  return res;
}

}   // namespace

namespace {

int clasifica(int err) {
  switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
      return kConexionRechazada;
    case ETIMEDOUT:
      return kConexionTiempo;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return kConexionInalcanzable;
    default:
      return kConexionOtro;
  }
}

}   // namespace

mk_sock_t conecta(const char* host, int puerto, int esperaMs, int* fallo) {
  int porque = kConexionOtro;
  if (puerto <= 0 || puerto > kPuertoMax || !host || !*host) {
    errno = EINVAL;
    if (fallo) *fallo = porque;
    return MK_SOCK_INVALIDO;
  }
  addrinfo* res = resuelve(host, puerto, false);
  if (!res) {
    errno = EHOSTUNREACH;
    if (fallo) *fallo = kConexionNombre;
    return MK_SOCK_INVALIDO;
  }
  std::int64_t fin = relojMs() + esperaMs;
  int ok = -1;
  for (addrinfo* a = res; a && ok < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s < 0) continue;
    ajusta(s);
    int r = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (r != 0 && (errno == EINPROGRESS || errno == EINTR)) {
      std::int64_t resta = fin - relojMs();
      if (espera(s, POLLOUT, resta > 0 ? static_cast<int>(resta) : 0) == 1) {
        int err = 0;
        socklen_t l = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &l);
        r = err == 0 ? 0 : -1;
        if (err) errno = err;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (r == 0) {
      ok = s;
    } else {
      int e = errno;
      porque = clasifica(e);
      ::close(s);
      errno = e;
    }
  }
  freeaddrinfo(res);
  if (fallo) *fallo = ok < 0 ? porque : kConexionBien;
  return ok < 0 ? MK_SOCK_INVALIDO : ok;
}

mk_sock_t escucha(const char* host, int puerto, bool reusa, int backlog) {
  if (puerto < 0 || puerto > kPuertoMax) {
    errno = EINVAL;
    return MK_SOCK_INVALIDO;
  }
  addrinfo* res = resuelve(host, puerto, true);
  if (!res) {
    errno = EADDRNOTAVAIL;
    return MK_SOCK_INVALIDO;
  }
  int ok = -1;
  for (addrinfo* a = res; a && ok < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s < 0) continue;
    int uno = 1;
    if (reusa) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
    if (::bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, backlog) == 0) {
      int fl = fcntl(s, F_GETFL);
      if (fl >= 0) fcntl(s, F_SETFL, fl | O_NONBLOCK);
      fcntl(s, F_SETFD, FD_CLOEXEC);
      ok = s;
    } else {
      int e = errno;
      ::close(s);
      errno = e;
    }
  }
  freeaddrinfo(res);
  return ok < 0 ? MK_SOCK_INVALIDO : ok;
}

int puertoLocal(mk_sock_t s) {
  sockaddr_storage a;
  socklen_t l = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

namespace {
// The numeric address of a (no port) into buf, "?" when it cannot be named. An IPv4 peer of
// a dual-stack listener is named as IPv4.
void nombraDireccion(const sockaddr_storage& a, std::size_t la, char* buf, std::size_t n) {
  if (n == 0) return;
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), static_cast<socklen_t>(la), host,
                    sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    std::snprintf(buf, n, "?");
    return;
  }
  const char* h = host;
  if (std::strncmp(h, "::ffff:", 7) == 0 && std::strchr(h + 7, '.')) h += 7;
  std::snprintf(buf, n, "%s", h);
}

int puertoDe(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return -1;
}
}   // namespace

mk_sock_t acepta(mk_sock_t s, int esperaMs, bool* error, char* dir, std::size_t lenDir,
                 int* puerto) {
  *error = false;
  int r = espera(s, POLLIN, esperaMs);
  if (r < 0) {
    *error = true;
    return MK_SOCK_INVALIDO;
  }
  if (r == 0) return MK_SOCK_INVALIDO;
  sockaddr_storage a;
  socklen_t la = sizeof a;
  int c = ::accept(s, reinterpret_cast<sockaddr*>(&a), &la);
  if (c < 0) {
    // A connect that was reset before accept, or a short-lived lack of descriptors:
    // not the end of the listener.
    if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) *error = true;
    return MK_SOCK_INVALIDO;
  }
  if (dir) nombraDireccion(a, static_cast<std::size_t>(la), dir, lenDir);
  if (puerto) *puerto = puertoDe(a);
  ajusta(c);
  return c;
}

namespace {
// After a send that found no room: waits up to *esperaMs for some. 0: ready, try once more
// (*esperaMs is then 0); otherwise the result to return, kEspera or kError.
int esperaSitio(int s, int* esperaMs) {
  if (*esperaMs <= 0) return kEspera;
  int w = espera(s, POLLOUT, *esperaMs);
  if (w == 0) return kEspera;
  if (w < 0) return kError;
  *esperaMs = 0;
  return 0;
}
}   // namespace

namespace {
int enviaCon(mk_sock_t s, const void* p, int n, int esperaMs, int flags) {
  for (;;) {
    ssize_t r = ::send(s, p, static_cast<size_t>(n), MSG_NOSIGNAL | flags);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kError;
    int w = esperaSitio(s, &esperaMs);
    if (w != 0) return w;
  }
}
}   // namespace

int envia(mk_sock_t s, const void* p, int n, int esperaMs) {
  return enviaCon(s, p, n, esperaMs, 0);
}

int enviaSigue(mk_sock_t s, const void* p, int n, int esperaMs) {
#if defined(MSG_MORE)
  return enviaCon(s, p, n, esperaMs, MSG_MORE);
#else
  return enviaCon(s, p, n, esperaMs, 0);
#endif
}

namespace {
// The socket whose last read on this thread left nothing behind (it brought less than was
// asked, or nothing). A wait on it starts with poll(): a request's answer or a peer's next
// request is seldom there yet, and asking first would cost a read that finds nothing.
thread_local mk_sock_t seca = MK_SOCK_INVALIDO;
}   // namespace

#if defined(__linux__)
namespace {
// sendfile has no MSG_NOSIGNAL: to a peer that has gone it raises SIGPIPE, which would end a
// process that does not ignore it (a library cannot decide that for its program). While one
// lives, SIGPIPE is held back on this thread; one that a send raised meanwhile is taken
// before it is let through again, so the send only fails (EPIPE), as send() does.
// In a process that ignores SIGPIPE (protegeSalida) there is nothing to hold back: two
// calls fewer per send.
class SinSigpipe {
public:
  SinSigpipe() : activo_(!sigpipeIgnorado.load(std::memory_order_relaxed)) {
    if (!activo_) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &antes_);
  }
  ~SinSigpipe() {
    if (!activo_) return;
    const int e = errno;   // the send's, for the caller's log line
    if (epipe) {
      const timespec cero = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &cero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &antes_, nullptr);
    errno = e;
  }
  bool epipe = false;

private:
  bool activo_;
  sigset_t pipe_;
  sigset_t antes_;
};
}   // namespace
#endif

int enviaFichero(mk_sock_t s, mk_file_t f, std::int64_t pos, int n, int esperaMs) {
#if defined(__linux__)
  SinSigpipe guarda;
  for (;;) {
    off_t desde = static_cast<off_t>(pos);
    ssize_t r = ::sendfile(s, f, &desde, static_cast<size_t>(n));
    if (r >= 0) return static_cast<int>(r);
    if (errno == EPIPE) guarda.epipe = true;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return kNoSoportado;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kError;
    int w = esperaSitio(s, &esperaMs);
    if (w != 0) return w;
  }
#else
  (void)s;
  (void)f;
  (void)pos;
  (void)n;
  (void)esperaMs;
  return kNoSoportado;
#endif
}

int recibe(mk_sock_t s, void* p, int n, int esperaMs) {
  if (esperaMs > 0 && s == seca) {
    int w = espera(s, POLLIN, esperaMs);
    if (w == 0) return kEspera;
    if (w < 0) return kError;
    esperaMs = 0;   // ready: read below
  }
  for (;;) {
    ssize_t r = ::recv(s, p, static_cast<size_t>(n), 0);
    if (r > 0) {
      seca = r < n ? s : MK_SOCK_INVALIDO;
      return static_cast<int>(r);
    }
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kError;
    seca = s;
    if (esperaMs <= 0) return kEspera;
    int w = espera(s, POLLIN, esperaMs);
    if (w == 0) return kEspera;
    if (w < 0) return kError;
    esperaMs = 0;
  }
}

void cierraEnvio(mk_sock_t s) {
  if (s != MK_SOCK_INVALIDO) ::shutdown(s, SHUT_WR);
}

int esperaSocket(mk_sock_t s, bool escribir, int esperaMs) {
  return espera(s, escribir ? POLLOUT : POLLIN, esperaMs);
}

void cierraSock(mk_sock_t s) {
  if (s != MK_SOCK_INVALIDO) ::close(s);
}

void direccionPar(mk_sock_t s, char* buf, std::size_t n) {
  if (n == 0) return;
  sockaddr_storage a;
  socklen_t la = sizeof a;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &la) != 0) {
    std::snprintf(buf, n, "?");
    return;
  }
  nombraDireccion(a, static_cast<std::size_t>(la), buf, n);
}

int puertoPar(mk_sock_t s) {
  sockaddr_storage a;
  socklen_t l = sizeof a;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &l) != 0) return -1;
  return puertoDe(a);
}

bool sinDescriptores(int codigo) { return codigo == EMFILE || codigo == ENFILE; }

int subeLimiteDescriptores() {
  rlimit l;
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return -1;
  if (l.rlim_cur < l.rlim_max) {
    rlimit nuevo = l;
    nuevo.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &nuevo) == 0) l = nuevo;
  }
  if (l.rlim_cur == RLIM_INFINITY || l.rlim_cur > static_cast<rlim_t>(INT32_MAX)) return INT32_MAX;
  return static_cast<int>(l.rlim_cur);
}

}   // namespace plat
