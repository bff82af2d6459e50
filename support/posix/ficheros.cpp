// POSIX side: files.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#if defined(SYS_openat2)
#include <linux/openat2.h>
#endif
#endif

#include "plataforma.h"
#include "plataforma_posix.h"

namespace plat {

namespace {
const off_t kLecturaLarga = 1024 * 1024;   // files above this are read with read-ahead advice
}   // namespace

mk_file_t abreLectura(const char* path) {
  std::string p = rutaLocal(path);
  // Devices and FIFOs are refused before they are opened (an open may block or act on the
  // device); O_NONBLOCK and the fstat below cover a file swapped in between.
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return MK_FILE_CERRADO;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return MK_FILE_CERRADO;
  }
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return MK_FILE_CERRADO;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISREG(st.st_mode) ? errno : ENXIO;
    ::close(fd);
    errno = e;
    return MK_FILE_CERRADO;
  }
  fcntl(fd, F_SETFL, 0);   // O_NONBLOCK is the only status flag set above
#if defined(POSIX_FADV_SEQUENTIAL)
  // Read-ahead matters for long files only; a small one is read in one call anyway.
  if (st.st_size > kLecturaLarga) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return fd;
}

// ---- below a root ----

namespace {

const int kMaxEnlaces = 40;   // links followed in one resolution, as the kernel allows

void partes(const std::string& ruta, std::deque<std::string>* out, bool delante) {
  std::vector<std::string> v;
  std::string c;
  for (char ch : ruta) {
    if (ch == '/') {
      if (!c.empty()) v.push_back(c);
      c.clear();
    } else {
      c += ch;
    }
  }
  if (!c.empty()) v.push_back(c);
  if (delante)
    out->insert(out->begin(), v.begin(), v.end());
  else
    out->insert(out->end(), v.begin(), v.end());
}

int abreDir(int dir, const char* nombre) {
  int fd;
  do {
    fd = ::openat(dir, nombre, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// How a walk below the root ended (recorre). Only kAbierto hands out a descriptor.
enum class FinRecorrido {
  kAbierto,        // the last component opened: the file, or the directory wanted as such
  kFuera,          // the way leads out of the root: a ".." above it, or an absolute link
                   // whose target is not inside the root
  kEsDirectorio,   // a file was wanted and the path ends in a directory (also "", "." or a
                   // link to the root)
  kNoRegular,      // a file was wanted and the last component is a device, FIFO or socket
  kNoDirectorio,   // a component before the last is neither a directory nor a link
  kBucle,          // more than kMaxEnlaces links were followed
  kEnlaceVacio,    // a link on the way has an empty target
  kErrorSistema,   // a system call failed (its errno is kept with the result)
  kSigue,          // only between the steps of one walk: the component is done, go on
};

// errno for a walk that ended in fin, as abreBajo reports it; error: the failed call's own.
int codigoErrno(FinRecorrido fin, int error) {
  switch (fin) {
    case FinRecorrido::kFuera:
      return EXDEV;
    case FinRecorrido::kEsDirectorio:
      return EISDIR;
    case FinRecorrido::kNoRegular:
      return ENXIO;
    case FinRecorrido::kNoDirectorio:
      return ENOTDIR;
    case FinRecorrido::kBucle:
      return ELOOP;
    case FinRecorrido::kEnlaceVacio:
      return ENOENT;
    case FinRecorrido::kErrorSistema:
    case FinRecorrido::kAbierto:
    case FinRecorrido::kSigue:
      break;
  }
  return error;
}

// One walk of a path from the directory raizFd one component at a time, never letting the
// kernel follow a link: each link is read and its target walked in its place, ".." goes back
// along the walk's own way, and an absolute target must lie inside raizReal (the root's
// resolved path). The walk owns one descriptor, actual_: the directory it stands in.
class Recorrido {
public:
  // ultimo: the flags for the last component (O_NOFOLLOW is added), or O_DIRECTORY when a
  // directory is wanted, which is then the walk's own descriptor.
  Recorrido(int raizFd, const std::string& raizReal, int ultimo)
      : raizFd_(raizFd), raizReal_(raizReal), ultimo_(ultimo) {}
  ~Recorrido() {
    if (actual_ >= 0) ::close(actual_);
  }
  Recorrido(const Recorrido&) = delete;
  Recorrido& operator=(const Recorrido&) = delete;

  // Walks ruta. *fd: what was opened, with kAbierto only.
  FinRecorrido anda(const std::string& ruta, int* fd) {
    actual_ = ::dup(raizFd_);
    if (actual_ < 0) return falloSistema();
    partes(ruta, &resto_, false);
    while (!resto_.empty()) {
      std::string c = resto_.front();
      resto_.pop_front();
      FinRecorrido fin = c == "." ? FinRecorrido::kSigue : c == ".." ? sube() : entra(c, fd);
      if (fin != FinRecorrido::kSigue) return fin;
    }
    if (!quiereDirectorio()) return FinRecorrido::kEsDirectorio;
    *fd = actual_;   // the directory wanted as such
    actual_ = -1;
    return FinRecorrido::kAbierto;
  }
  // With kErrorSistema: the errno of the call that failed.
  int error() const { return error_; }

private:
  bool quiereDirectorio() const { return (ultimo_ & O_DIRECTORY) != 0; }

  FinRecorrido falloSistema() {
    error_ = errno;
    return FinRecorrido::kErrorSistema;
  }

  // "..": one step back along the way walked, never above the root.
  FinRecorrido sube() {
    if (camino_.empty()) return FinRecorrido::kFuera;
    camino_.pop_back();
    return rehace();
  }

  // A name: a link is walked in its place; the last one, where a file is wanted, is opened;
  // any other must be a directory, and the walk goes down into it.
  FinRecorrido entra(const std::string& c, int* fd) {
    struct stat st;
    if (::fstatat(actual_, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return falloSistema();
    if (S_ISLNK(st.st_mode)) return sigueEnlace(c);
    if (resto_.empty() && !quiereDirectorio()) return abreFichero(c, st, fd);
    if (!S_ISDIR(st.st_mode)) return FinRecorrido::kNoDirectorio;
    return baja(c);
  }

  // The link c: its target goes in front of what is left to walk; an absolute one starts
  // again from the root, and only when it lies inside the root.
  FinRecorrido sigueEnlace(const std::string& c) {
    if (++enlaces_ > kMaxEnlaces) return FinRecorrido::kBucle;
    char destino[PATH_MAX];
    ssize_t n = ::readlinkat(actual_, c.c_str(), destino, sizeof destino - 1);
    if (n < 0) return falloSistema();
    if (n == 0) return FinRecorrido::kEnlaceVacio;
    std::string d(destino, static_cast<std::size_t>(n));
    if (d[0] == '/') {
      std::size_t lr = raizReal_.size();
      bool dentro =
          d.compare(0, lr, raizReal_) == 0 && (d.size() == lr || d[lr] == '/' || raizReal_ == "/");
      if (!dentro) return FinRecorrido::kFuera;
      camino_.clear();
      FinRecorrido fin = rehace();
      if (fin != FinRecorrido::kSigue) return fin;
      d = d.substr(lr);
    }
    partes(d, &resto_, true);
    return FinRecorrido::kSigue;
  }

  // The last component c, with status st, where a file is wanted: only a regular file.
  FinRecorrido abreFichero(const std::string& c, const struct stat& st, int* fd) {
    if (S_ISDIR(st.st_mode)) return FinRecorrido::kEsDirectorio;
    if (!S_ISREG(st.st_mode)) return FinRecorrido::kNoRegular;
    int f;
    do {
      f = ::openat(actual_, c.c_str(), ultimo_ | O_NOFOLLOW | O_CLOEXEC);
    } while (f < 0 && errno == EINTR);
    if (f < 0) return falloSistema();
    *fd = f;
    return FinRecorrido::kAbierto;
  }

  // Down into the directory c.
  FinRecorrido baja(const std::string& c) {
    int sig = abreDir(actual_, c.c_str());
    if (sig < 0) return falloSistema();
    ::close(actual_);
    actual_ = sig;
    camino_.push_back(c);
    return FinRecorrido::kSigue;
  }

  // Back to the root and down camino_ again, after a ".." or an absolute link.
  FinRecorrido rehace() {
    int fd = ::dup(raizFd_);
    if (fd < 0) return falloSistema();
    for (const std::string& c : camino_) {
      int sig = abreDir(fd, c.c_str());
      if (sig < 0) error_ = errno;
      ::close(fd);
      if (sig < 0) return FinRecorrido::kErrorSistema;
      fd = sig;
    }
    ::close(actual_);
    actual_ = fd;
    return FinRecorrido::kSigue;
  }

  const int raizFd_;
  const std::string raizReal_;
  const int ultimo_;
  int actual_ = -1;
  int error_ = 0;
  int enlaces_ = 0;
  std::deque<std::string> resto_;     // components still to walk, the next one in front
  std::vector<std::string> camino_;   // components below the root walked so far
};

// Opens ruta below the open root raizFd (raizReal: its resolved path) by a Recorrido, with
// ultimo for the last component. -1 with errno set; EXDEV when the way leads out of the root.
int recorre(int raizFd, const std::string& raizReal, const std::string& ruta, int ultimo) {
  int fd = -1;
  int error = 0;
  FinRecorrido fin;
  {
    Recorrido r(raizFd, raizReal, ultimo);
    fin = r.anda(ruta, &fd);
    error = r.error();
  }   // the walk's own descriptor is closed before errno is set
  if (fin == FinRecorrido::kAbierto) return fd;
  errno = codigoErrno(fin, error);
  return -1;
}

#if defined(SYS_openat2)
// The kernel's own resolution below the root, when it has one. -1 with errno ENOSYS when
// the call does not exist (or is filtered), EXDEV when the way leaves the root or takes an
// absolute link (the walk then decides).
int abreKernel(int raizFd, const std::string& ruta, int flags) {
  open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, raizFd, ruta.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0 && (errno == EPERM || errno == EINVAL || errno == E2BIG)) errno = ENOSYS;
  return static_cast<int>(fd);
}
#else
int abreKernel(int, const std::string&, int) {
  errno = ENOSYS;
  return -1;
}
#endif

}   // namespace

namespace {

// The root this thread opened last, held open for the requests after it: one connection
// serves its requests from one thread, so each request resolves below the same descriptor
// instead of opening the root again. It is used only while the root's path still names
// that same directory unchanged (device, inode and status change time: a directory moved
// away and another put in its place, or its permissions changed, is opened afresh), so a
// request sees the root exactly as opening it anew would. olvidaRaices releases it; the
// structure is trivial on purpose, so a thread's end runs (and registers) no destructor for it.
struct RaizAbierta {
  bool abierta;   // fd, ruta and st hold the root this thread opened last
  int fd;
  char ruta[PATH_MAX];   // the root's text as given, NUL-terminated
  struct stat st;
  void suelta() {
    if (abierta) ::close(fd);
    abierta = false;
  }
  bool es(const std::string& r) const { return abierta && r == ruta; }
};
thread_local RaizAbierta raizAbierta{};

bool mismaRaiz(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int abreRaiz(const std::string& r) {
  int fd;
  do {
    fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// abreBajo below the open root raizFd (r: its path as given). For a file, *st receives the
// status of what was opened.
int abreBajoEn(int raizFd, const std::string& r, const std::string& p, int flags, struct stat* st) {
  int fd = -1;
  bool visto = false;   // *st already holds the opened file's status
  if (flags & O_DIRECTORY) {
    fd = abreKernel(raizFd, p, O_RDONLY | O_DIRECTORY);
  } else {
    // First only a handle on what the name reaches, then the file itself, which must be the
    // same one: a device or FIFO is never opened, not even behind a link.
    int ref = abreKernel(raizFd, p, O_PATH);
    if (ref >= 0) {
      struct stat a;
      if (::fstat(ref, &a) != 0) {
        // errno is fstat's own
      } else if (!S_ISREG(a.st_mode)) {
        errno = S_ISDIR(a.st_mode) ? EISDIR : ENXIO;
      } else {
        fd = abreKernel(raizFd, p, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0 && (::fstat(fd, st) != 0 || st->st_dev != a.st_dev || st->st_ino != a.st_ino)) {
          ::close(fd);
          fd = -1;
          errno = ENXIO;
        }
        visto = fd >= 0;
      }
      int e = errno;
      ::close(ref);
      errno = e;
    }
  }
  if (fd < 0 && (errno == ENOSYS || errno == EXDEV || errno == ELOOP)) {
    char real[PATH_MAX];
    if (::realpath(r.c_str(), real)) {
      fd = recorre(raizFd, real, p,
                   (flags & O_DIRECTORY) ? O_DIRECTORY : (O_RDONLY | O_NONBLOCK | O_NOCTTY));
    } else {
      fd = -1;
    }
  }
  if (fd >= 0 && !(flags & O_DIRECTORY) && !visto) {
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
      ::close(fd);
      errno = ENXIO;
      return -1;
    }
  }
  return fd;
}

// Opens ruta below raiz (see abreBajo); for a file, *st: the status of what was opened.
int abreBajoCon(const char* raiz, const char* ruta, int flags, struct stat* st) {
  std::string r = rutaLocal(raiz);
  std::string p = rutaLocal(ruta);
  if (r.empty() || !ruta || (!p.empty() && p[0] == '/')) {
    errno = EXDEV;
    return -1;
  }
  if (p.empty()) p = ".";
  RaizAbierta& ra = raizAbierta;
  struct stat ahora;
  if (!ra.es(r) || ::stat(r.c_str(), &ahora) != 0 || !mismaRaiz(ahora, ra.st)) {
    ra.suelta();
    int fd = abreRaiz(r);
    if (fd < 0) return -1;
    int res = -1;
    if (r.size() >= sizeof ra.ruta) {
      res = abreBajoEn(fd, r, p, flags, st);   // too long to remember: this request alone
    } else if (::fstat(fd, &ra.st) == 0) {
      ra.fd = fd;
      std::memcpy(ra.ruta, r.c_str(), r.size() + 1);
      ra.abierta = true;
      return abreBajoEn(ra.fd, r, p, flags, st);
    }
    int e = errno;
    ::close(fd);
    errno = e;
    return res;
  }
  return abreBajoEn(ra.fd, r, p, flags, st);
}

// Clears O_NONBLOCK (the only status flag these opens set) and gives long files read-ahead.
void preparaLectura(int fd, const struct stat& st) {
  fcntl(fd, F_SETFL, 0);
#if defined(POSIX_FADV_SEQUENTIAL)
  // Read-ahead matters for long files only; a small one is read in one call anyway.
  if (st.st_size > kLecturaLarga) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)st;
#endif
}

}   // namespace

// Opens ruta below raiz: with flags O_DIRECTORY a directory (for listing), otherwise a
// regular file for reading. -1 with errno set.
int abreBajo(const char* raiz, const char* ruta, int flags) {
  struct stat st;
  return abreBajoCon(raiz, ruta, flags, &st);
}

void olvidaRaices() { raizAbierta.suelta(); }

bool enlacesConfinados() { return true; }   // every link below a root is resolved here

mk_file_t abreLecturaBajo(const char* raiz, const char* ruta, std::int64_t* bytes) {
  struct stat st;
  int fd = abreBajoCon(raiz, ruta, 0, &st);
  if (fd < 0) return MK_FILE_CERRADO;
  preparaLectura(fd, st);
  if (bytes) *bytes = static_cast<std::int64_t>(st.st_size);
  return fd;
}

bool identidad(const char* path, std::uint64_t* volumen, std::uint64_t* indice) {
  struct stat st;
  if (::stat(rutaLocal(path).c_str(), &st) != 0) return false;
  *volumen = static_cast<std::uint64_t>(st.st_dev);
  *indice = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

bool version(mk_file_t f, VersionFichero* v) {
  struct stat st;
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  v->volumen = static_cast<std::uint64_t>(st.st_dev);
  v->indice = static_cast<std::uint64_t>(st.st_ino);
  v->tamano = static_cast<std::int64_t>(st.st_size);
  v->modificado = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  v->cambiado = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

mk_file_t abreEscritura(const char* path) {
  std::string p = rutaLocal(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? MK_FILE_CERRADO : fd;
}

mk_file_t abreAnexo(const char* path) {
  std::string p = rutaLocal(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? MK_FILE_CERRADO : fd;
}

void cierraFichero(mk_file_t f) {
  if (f != MK_FILE_CERRADO) ::close(f);
}

bool tamano(mk_file_t f, std::int64_t* bytes) {
  struct stat st;
  if (fstat(f, &st) != 0) return false;
  *bytes = static_cast<std::int64_t>(st.st_size);
  return true;
}

bool lee(mk_file_t f, void* p, std::uint32_t n, std::uint32_t* hechos) {
  ssize_t r;
  do {
    r = ::read(f, p, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  *hechos = static_cast<std::uint32_t>(r);
  return true;
}

bool escribe(mk_file_t f, const void* p, std::uint32_t n, std::uint32_t* hechos) {
  const char* c = static_cast<const char*>(p);
  std::uint32_t total = 0;
  while (total < n) {
    ssize_t r = ::write(f, c + total, n - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      *hechos = total;
      return false;
    }
    if (r == 0) {
      errno = ENOSPC;
      *hechos = total;
      return false;
    }
    total += static_cast<std::uint32_t>(r);
  }
  *hechos = total;
  return true;
}

bool mueve(mk_file_t f, std::int64_t distancia, int origen, std::int64_t* nueva) {
  int w = origen == 0 ? SEEK_SET : origen == 1 ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(f, static_cast<off_t>(distancia), w);
  if (r < 0) return false;
  *nueva = static_cast<std::int64_t>(r);
  return true;
}

TipoRuta examinaDestino(const char* path, std::string* real, bool* escribible,
                        std::uint32_t* permisos) {
  *real = rutaLocal(path);
  *escribible = false;
  *permisos = 0;
  struct stat st;
  if (::lstat(real->c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? kNada : kOtro;
  if (S_ISLNK(st.st_mode)) {
    char* r = ::realpath(real->c_str(), nullptr);
    if (!r) return kNada;   // a dangling link: replaced itself
    *real = r;
    ::free(r);
    if (::stat(real->c_str(), &st) != 0) return kOtro;
  }
  if (S_ISDIR(st.st_mode)) return kDirectorio;
  if (!S_ISREG(st.st_mode)) return kOtro;
  *escribible = ::access(real->c_str(), W_OK) == 0;
  *permisos = static_cast<std::uint32_t>(st.st_mode & 0777);   // no set-id bits
  return kFichero;
}

std::string rutaReal(const char* path) {
  std::string p = rutaLocal(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return p;   // a dangling link: replaced itself
  std::string out(r);
  ::free(r);
  return out;
}

mk_file_t creaExclusivo(const char* path, long permisos, const char* modelo, bool* existia) {
  (void)modelo;
  std::string p = rutaLocal(path);
  *existia = false;
  // Created with its final bits, or fewer where the umask takes some of the old file's away
  // (those come back below): never wider open than the file it replaces, at any moment.
  const mode_t modo = permisos >= 0 ? static_cast<mode_t>(permisos & 0777) : 0666;
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, modo);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *existia = errno == EEXIST;
    return MK_FILE_CERRADO;
  }
  if (permisos >= 0) fchmod(fd, modo);
  return fd;
}

bool renombra(const char* origen, const char* destino) {
  return ::rename(rutaLocal(origen).c_str(), rutaLocal(destino).c_str()) == 0;
}

bool hayEntrada(const char* path) {
  struct stat st;
  if (::lstat(rutaLocal(path).c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

bool renombraNuevo(const char* origen, const char* destino, bool* existia) {
  const std::string o = rutaLocal(origen), d = rutaLocal(destino);
  *existia = false;
#if defined(__linux__) && defined(SYS_renameat2)
  const unsigned int kSinReemplazo = 1;   // RENAME_NOREPLACE
  if (::syscall(SYS_renameat2, AT_FDCWD, o.c_str(), AT_FDCWD, d.c_str(), kSinReemplazo) == 0)
    return true;
  if (errno == EEXIST) {
    *existia = true;
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
#endif
  // A second name, then the first one removed: link() never replaces anything.
  if (::link(o.c_str(), d.c_str()) == 0) {
    ::unlink(o.c_str());
    return true;
  }
  if (errno == EEXIST) {
    *existia = true;
    return false;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return false;
  // A file system with neither: looked at, then moved.
  if (hayEntrada(destino)) {
    *existia = true;
    errno = EEXIST;
    return false;
  }
  return ::rename(o.c_str(), d.c_str()) == 0;
}

bool borra(const char* path) { return ::unlink(rutaLocal(path).c_str()) == 0; }

// ---- directories and file access ----

bool creaDirectorio(const char* path) {
  std::string p = rutaLocal(path ? path : "");
  if (::mkdir(p.c_str(), 0777) == 0) return true;
  int e = errno;
  struct stat st;
  if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = e == EEXIST ? ENOTDIR : e;
  return false;
}

bool esDirectorio(const char* path) {
  std::string p = rutaLocal(path ? path : "");
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int soloDelDueno(const char* path, bool escritura) {
  std::string p = rutaLocal(path ? path : "");
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  const mode_t otros = escritura ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
  return (st.st_mode & otros) ? 0 : 1;
}

}   // namespace plat
