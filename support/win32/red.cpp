// Win32 side: sockets (Winsock 2). Every socket is non-blocking; waits are select() with a
// bound. Each failing call leaves its WSAGetLastError() in GetLastError(), where
// ultimoError() and C_error::pon_win find it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "C_red.h"
#include "plataforma.h"

namespace plat {

bool iniciaRed() {
  // Once per process; never undone (the process's end releases Winsock).
  static const int resultado = [] {
    WSADATA d;
    int r = WSAStartup(MAKEWORD(2, 2), &d);
    if (r == 0 && (LOBYTE(d.wVersion) != 2 || HIBYTE(d.wVersion) != 2)) {
      WSACleanup();
      r = WSAVERNOTSUPPORTED;
    }
    return r;
  }();
  if (resultado != 0) SetLastError(static_cast<DWORD>(resultado));
  return resultado == 0;
}

namespace {

// Records a socket call's error where ultimoError() reads it.
void guarda(int error) { SetLastError(static_cast<DWORD>(error)); }
int fallo() {
  int e = WSAGetLastError();
  guarda(e);
  return e;
}

// Closes s and keeps the error that made us drop it.
void suelta(SOCKET s) {
  DWORD e = GetLastError();
  closesocket(s);
  SetLastError(e);
}

void ajusta(SOCKET s) {
  u_long uno = 1;
  ioctlsocket(s, FIONBIO, &uno);
  // Not inherited by child processes, as FD_CLOEXEC on POSIX.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  BOOL si = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&si),
             static_cast<int>(sizeof si));
}

// Waits for s to be readable (escribir false) or writable, retrying on WSAEINTR with the time
// left. A connect in progress also ends in the exception set when it fails (Winsock does not
// report it as writable). 1 ready, 0 timeout, -1 error (recorded).
int espera(SOCKET s, bool escribir, bool conectando, int esperaMs) {
  std::int64_t fin = relojMs() + (esperaMs > 0 ? esperaMs : 0);
  for (;;) {
    fd_set uno, exc;
    uno.fd_count = 1;
    uno.fd_array[0] = s;
    exc.fd_count = 1;
    exc.fd_array[0] = s;
    std::int64_t resta = fin - relojMs();
    if (resta < 0) resta = 0;
    timeval tv;
    tv.tv_sec = static_cast<long>(resta / 1000);
    tv.tv_usec = static_cast<long>(resta % 1000) * 1000L;
    int r = select(0, escribir ? nullptr : &uno, escribir ? &uno : nullptr,
                   conectando ? &exc : nullptr, &tv);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (fallo() != WSAEINTR) return -1;
  }
}

// 0 connected; otherwise the connect's error (WSAETIMEDOUT when the time ran out).
int esperaConexion(SOCKET s, int esperaMs) {
  int w = espera(s, true, true, esperaMs);
  if (w == 0) return WSAETIMEDOUT;
  if (w < 0) return static_cast<int>(GetLastError());
  int err = 0;
  int l = static_cast<int>(sizeof err);
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &l) != 0)
    return WSAGetLastError();
  return err;
}

// getaddrinfo reports its error as its result, not through WSAGetLastError.
addrinfo* resuelve(const char* host, int puerto, bool pasivo) {
  addrinfo pista;
  std::memset(&pista, 0, sizeof pista);
  pista.ai_family = AF_UNSPEC;
  pista.ai_socktype = SOCK_STREAM;
  pista.ai_protocol = IPPROTO_TCP;
  pista.ai_flags = pasivo ? AI_PASSIVE : 0;
  char serv[16];
  std::snprintf(serv, sizeof serv, "%d", puerto);
  const char* h = (host && *host) ? host : nullptr;
  addrinfo* res = nullptr;
  int r = getaddrinfo(h, serv, &pista, &res);
  if (r != 0) {
    guarda(r);
    return nullptr;
  }
  return res;
}

}   // namespace

namespace {

int clasifica(int err) {
  switch (err) {
    case WSAECONNREFUSED:
    case WSAECONNRESET:
      return kConexionRechazada;
    case WSAETIMEDOUT:
      return kConexionTiempo;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
      return kConexionInalcanzable;
    default:
      return kConexionOtro;
  }
}

}   // namespace

mk_sock_t conecta(const char* host, int puerto, int esperaMs, int* fallo) {
  if (fallo) *fallo = kConexionOtro;
  if (puerto <= 0 || puerto > kPuertoMax || !host || !*host) {
    guarda(WSAEINVAL);
    return MK_SOCK_INVALIDO;
  }
  if (!iniciaRed()) return MK_SOCK_INVALIDO;
  addrinfo* res = resuelve(host, puerto, false);
  if (!res) {
    if (fallo) *fallo = kConexionNombre;
    return MK_SOCK_INVALIDO;
  }
  std::int64_t fin = relojMs() + esperaMs;
  SOCKET ok = INVALID_SOCKET;
  int err = WSAEHOSTUNREACH;
  for (addrinfo* a = res; a && ok == INVALID_SOCKET; a = a->ai_next) {
    SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      err = WSAGetLastError();
      continue;
    }
    ajusta(s);
    int r = connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
    if (r != 0) {
      err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK || err == WSAEINTR) {
        std::int64_t resta = fin - relojMs();
        err = esperaConexion(s, resta > 0 ? static_cast<int>(resta) : 0);
        if (err == 0) r = 0;
      }
    }
    if (r == 0)
      ok = s;
    else
      closesocket(s);
  }
  freeaddrinfo(res);
  if (ok == INVALID_SOCKET) guarda(err);
  if (fallo) *fallo = ok == INVALID_SOCKET ? clasifica(err) : kConexionBien;
  return ok == INVALID_SOCKET ? MK_SOCK_INVALIDO : static_cast<mk_sock_t>(ok);
}

mk_sock_t escucha(const char* host, int puerto, bool reusa, int backlog) {
  if (puerto < 0 || puerto > kPuertoMax) {
    guarda(WSAEINVAL);
    return MK_SOCK_INVALIDO;
  }
  if (!iniciaRed()) return MK_SOCK_INVALIDO;
  addrinfo* res = resuelve(host, puerto, true);
  if (!res) return MK_SOCK_INVALIDO;
  SOCKET ok = INVALID_SOCKET;
  for (addrinfo* a = res; a && ok == INVALID_SOCKET; a = a->ai_next) {
    SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      fallo();
      continue;
    }
    // POSIX's SO_REUSEADDR (rebind past TIME_WAIT, yet never beside a live listener) is
    // Winsock's plain bind; Winsock's SO_REUSEADDR would let a second listener take the port
    // over. Without reusa, SO_EXCLUSIVEADDRUSE keeps the port until the old connections are
    // gone and no other socket can take it, as a POSIX bind without the option.
    if (!reusa) {
      BOOL si = TRUE;
      setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&si),
                 static_cast<int>(sizeof si));
    }
    if (a->ai_family == AF_INET6) {
      // Winsock's IPv6 sockets are IPv6-only by default; Linux's take IPv4 too. "::" (and ""
      // when it resolves to "::" first) then serves both, as on POSIX.
      DWORD no = 0;
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no),
                 static_cast<int>(sizeof no));
    }
    if (bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && listen(s, backlog) == 0) {
      u_long uno = 1;
      ioctlsocket(s, FIONBIO, &uno);
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      ok = s;
    } else {
      fallo();
      suelta(s);
    }
  }
  freeaddrinfo(res);
  return ok == INVALID_SOCKET ? MK_SOCK_INVALIDO : static_cast<mk_sock_t>(ok);
}

int puertoLocal(mk_sock_t s) {
  sockaddr_storage a;
  int l = static_cast<int>(sizeof a);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    fallo();
    return -1;
  }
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
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), static_cast<socklen_t>(la), host,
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
  int r = espera(s, false, false, esperaMs);
  if (r < 0) {
    *error = true;
    return MK_SOCK_INVALIDO;
  }
  if (r == 0) return MK_SOCK_INVALIDO;
  sockaddr_storage a;
  int la = sizeof a;
  SOCKET c = accept(s, reinterpret_cast<sockaddr*>(&a), &la);
  if (c == INVALID_SOCKET) {
    // A connect that was reset before accept, or a short-lived lack of resources: not the
    // end of the listener.
    int e = fallo();
    if (e == WSAENOTSOCK || e == WSAEINVAL || e == WSANOTINITIALISED || e == WSAEFAULT)
      *error = true;
    return MK_SOCK_INVALIDO;
  }
  if (dir) nombraDireccion(a, static_cast<std::size_t>(la), dir, lenDir);
  if (puerto) *puerto = puertoDe(a);
  ajusta(c);
  return static_cast<mk_sock_t>(c);
}

int envia(mk_sock_t s, const void* p, int n, int esperaMs) {
  for (;;) {
    int r = send(s, static_cast<const char*>(p), n, 0);
    if (r >= 0) return r;
    int e = fallo();
    if (e == WSAEINTR) continue;
    if (e != WSAEWOULDBLOCK) return kError;
    if (esperaMs <= 0) return kEspera;
    int w = espera(s, true, false, esperaMs);
    if (w == 0) return kEspera;
    if (w < 0) return kError;
    esperaMs = 0;   // ready now; one more try
  }
}

int enviaSigue(mk_sock_t s, const void* p, int n, int esperaMs) { return envia(s, p, n, esperaMs); }

namespace {
// The socket whose last wait on this thread ran out with nothing to read. A thread that
// polls an idle connection in slices then waits first and tries to read only once something
// came: one system call per empty slice instead of two (under Wine each is a round trip to
// its server, shared by every thread of every process).
thread_local mk_sock_t ociosa = MK_SOCK_INVALIDO;
}   // namespace

int recibe(mk_sock_t s, void* p, int n, int esperaMs) {
  if (esperaMs > 0 && s == ociosa) {
    int w = espera(s, false, false, esperaMs);
    if (w == 0) return kEspera;
    if (w < 0) return kError;
    esperaMs = 0;   // ready: read below
  }
  for (;;) {
    int r = recv(s, static_cast<char*>(p), n, 0);
    if (r >= 0) {
      ociosa = MK_SOCK_INVALIDO;
      return r;   // > 0 bytes, or 0: the peer closed
    }
    int e = fallo();
    if (e == WSAEINTR) continue;
    if (e != WSAEWOULDBLOCK) return kError;
    if (esperaMs <= 0) return kEspera;
    int w = espera(s, false, false, esperaMs);
    if (w == 0) {
      ociosa = s;
      return kEspera;
    }
    if (w < 0) return kError;
    esperaMs = 0;
  }
}

// TransmitFile would do it, but only on the file's own position: the engine sends from
// memory instead.
int enviaFichero(mk_sock_t s, mk_file_t f, std::int64_t pos, int n, int esperaMs) {
  (void)s;
  (void)f;
  (void)pos;
  (void)n;
  (void)esperaMs;
  return kNoSoportado;
}

void cierraEnvio(mk_sock_t s) {
  if (s != MK_SOCK_INVALIDO) ::shutdown(s, SD_SEND);
}

int esperaSocket(mk_sock_t s, bool escribir, int esperaMs) {
  return espera(s, escribir, false, esperaMs);
}

void cierraSock(mk_sock_t s) {
  if (s != MK_SOCK_INVALIDO) closesocket(s);
}

void direccionPar(mk_sock_t s, char* buf, std::size_t n) {
  if (n == 0) return;
  sockaddr_storage a;
  int la = sizeof a;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&a), &la) != 0) {
    std::snprintf(buf, n, "?");
    return;
  }
  nombraDireccion(a, static_cast<std::size_t>(la), buf, n);
}

int puertoPar(mk_sock_t s) {
  sockaddr_storage a;
  int l = static_cast<int>(sizeof a);
  if (getpeername(s, reinterpret_cast<sockaddr*>(&a), &l) != 0) return -1;
  return puertoDe(a);
}

bool sinDescriptores(int codigo) {
  return codigo == WSAEMFILE || codigo == ERROR_TOO_MANY_OPEN_FILES || codigo == WSAENOBUFS;
}

int subeLimiteDescriptores() { return -1; }   // handles are limited by memory alone

}   // namespace plat
