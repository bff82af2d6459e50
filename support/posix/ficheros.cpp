// POSIX side: files.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "C_error.h"
#include "Cdir_manager.h"
#include "plataforma.h"
#include "plataforma_posix.h"

namespace plat {

namespace {
const off_t kLecturaLarga = 1024 * 1024;   // files above this are read with read-ahead advice
}  // namespace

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
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
#if defined(POSIX_FADV_SEQUENTIAL)
  // Read-ahead matters for long files only; a small one is read in one call anyway.
  if (st.st_size > kLecturaLarga) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return fd;
}

mk_file_t abreEscritura(const char* path) {
  std::string p = rutaLocal(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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

TipoRuta tipoRuta(const char* path, bool* escribible, std::uint32_t* permisos) {
  std::string p = rutaLocal(path);
  *escribible = false;
  *permisos = 0;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? kNada : kOtro;
  if (S_ISDIR(st.st_mode)) return kDirectorio;
  if (!S_ISREG(st.st_mode)) return kOtro;
  *escribible = ::access(p.c_str(), W_OK) == 0;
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

mk_file_t creaExclusivo(const char* path, long permisos, bool* existia) {
  std::string p = rutaLocal(path);
  *existia = false;
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *existia = errno == EEXIST;
    return MK_FILE_CERRADO;
  }
  if (permisos >= 0) fchmod(fd, static_cast<mode_t>(permisos & 0777));
  return fd;
}

bool renombra(const char* origen, const char* destino) {
  return ::rename(rutaLocal(origen).c_str(), rutaLocal(destino).c_str()) == 0;
}

bool borra(const char* path) { return ::unlink(rutaLocal(path).c_str()) == 0; }

}  // namespace plat

// ---- directories and file access (Cdir_manager) ----

int Cdir_manager::creaDirectorio(const char* path, C_error* error) {
  std::string p = plat::rutaLocal(path ? path : "");
  if (::mkdir(p.c_str(), 0777) == 0) return 1;
  int e = errno;
  struct stat st;
  if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 1;
  errno = e == EEXIST ? ENOTDIR : e;
  if (error) error->pon_win("Cdir_manager");
  return 0;
}

int Cdir_manager::esDirectorio(const char* path) {
  std::string p = plat::rutaLocal(path ? path : "");
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int Cdir_manager::soloDelDueno(const char* path, C_error* error) {
  std::string p = plat::rutaLocal(path ? path : "");
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (error) error->pon_win("Cdir_manager");
    return -1;
  }
  return (st.st_mode & (S_IRWXG | S_IRWXO)) ? 0 : 1;
}
