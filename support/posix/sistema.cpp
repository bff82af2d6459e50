// POSIX side: errors, time, directories.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "plataforma.h"
#include "plataforma_posix.h"

namespace plat {

int ultimoError() { return errno; }

void* reservaMemoria(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void liberaMemoria(void* p, std::size_t n) {
  if (p) ::munmap(p, n);
}

void textoError(int codigo, char* buf, std::size_t n) {
  if (n == 0) return;
  // strerror_r comes in two flavours: GNU returns the text (not always in tmp), XSI returns
  // 0 and fills tmp. Either way the text is then copied into buf, cut to fit.
  char tmp[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* t = strerror_r(codigo, tmp, sizeof tmp);
#else
  const char* t = strerror_r(codigo, tmp, sizeof tmp) == 0 ? tmp : "error desconocido";
#endif
  std::snprintf(buf, n, "%s", t);
}

std::int64_t ahora() { return static_cast<std::int64_t>(::time(nullptr)); }

bool horaLocal(std::int64_t t, std::tm* out) {
  time_t tt = static_cast<time_t>(t);
  if (static_cast<std::int64_t>(tt) != t) return false;
  return localtime_r(&tt, out) != nullptr;
}

std::int64_t relojMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void duerme(int ms) {
  if (ms <= 0) return;
  timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Wire paths use Windows syntax; on POSIX '\\' separates components too.
std::string rutaLocal(const char* path) {
  std::string r(path ? path : "");
  for (char& c : r)
    if (c == '\\') c = '/';
  return r;
}

namespace {

Atributos deStat(const struct stat& st) {
  Atributos a;
  a.tamano = static_cast<std::int64_t>(st.st_size);
  a.tiempoNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  a.permisos = static_cast<std::uint32_t>(st.st_mode & 07777);
  return a;
}

// A directory's entry in its list by its kind, with its attributes where they are asked for;
// what is neither directory nor regular file (a device, a pipe) in none.
void anota(const struct stat& st, const char* n, std::vector<std::string>* ficheros,
           std::vector<std::string>* dirs, std::vector<Atributos>* af, std::vector<Atributos>* ad) {
  if (S_ISDIR(st.st_mode)) {
    dirs->push_back(n);
    if (ad) ad->push_back(deStat(st));
  } else if (S_ISREG(st.st_mode)) {
    ficheros->push_back(n);
    if (af) af->push_back(deStat(st));
  }
}

}   // namespace

bool listaDirectorioBajo(const char* raiz, const char* ruta, std::vector<std::string>* ficheros,
                         std::vector<std::string>* dirs, std::vector<Atributos>* af,
                         std::vector<Atributos>* ad) {
  int fd = abreBajo(raiz, ruta, O_DIRECTORY);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  std::string base = rutaLocal(ruta);
  if (!base.empty() && base.back() != '/') base += '/';
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // Listed as what it leads to, and only when that is below the root.
      int k = abreBajo(raiz, (base + n).c_str(), O_DIRECTORY);
      if (k < 0) {
        mk_file_t f = abreLecturaBajo(raiz, (base + n).c_str());
        if (f == MK_FILE_CERRADO) continue;
        k = f;
      }
      const bool visto = ::fstat(k, &st) == 0;
      ::close(k);
      if (visto) anota(st, n, ficheros, dirs, af, ad);
      continue;
    }
    anota(st, n, ficheros, dirs, af, ad);
  }
  closedir(d);
  return true;
}

bool listaDirectorio(const char* dir, std::vector<std::string>* ficheros,
                     std::vector<std::string>* dirs, std::vector<Atributos>* af,
                     std::vector<Atributos>* ad) {
  std::string base = rutaLocal(dir);
  if (base.empty()) return false;
  DIR* d = opendir(base.c_str());
  if (!d) return false;
  if (base.back() != '/') base += '/';
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
    struct stat st;
    if (stat((base + n).c_str(), &st) != 0) continue;   // a dangling link: neither
    anota(st, n, ficheros, dirs, af, ad);
  }
  closedir(d);
  return true;
}

TipoRuta examinaSinSeguir(const char* path, bool* enlace, Atributos* a) {
  *enlace = false;
  struct stat st;
  if (::lstat(rutaLocal(path).c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? kNada : kOtro;
  if (S_ISLNK(st.st_mode)) {
    *enlace = true;
    return kOtro;
  }
  if (a) *a = deStat(st);
  return S_ISDIR(st.st_mode) ? kDirectorio : S_ISREG(st.st_mode) ? kFichero : kOtro;
}

bool poneTiempo(const char* path, std::int64_t tiempoNs) {
  timespec t[2];
  std::int64_t s = tiempoNs / 1000000000, ns = tiempoNs % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --s;
  }
  t[0].tv_sec = static_cast<time_t>(s);
  t[0].tv_nsec = static_cast<long>(ns);
  t[1] = t[0];
  return ::utimensat(AT_FDCWD, rutaLocal(path).c_str(), t, 0) == 0;
}

bool borraDirectorio(const char* path) { return ::rmdir(rutaLocal(path).c_str()) == 0; }

}   // namespace plat
