// The permissions a temporary download file has from the moment it exists. Its creation is
// watched from inside the process: this program puts its own open() and fchmod() in front of
// the C library's (the library calls them through the dynamic linker, which finds this
// program's first), records the mode each file created with O_CREAT is given in that call,
// and the mode a file has just before each fchmod changes it. A file that is briefly wider
// open than the one it replaces shows in either. POSIX only: a program of its own, so that
// the interposition touches no other test.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "Cb_file.h"
#include "testutil.h"

namespace {

std::mutex vistoM;
std::vector<unsigned> visto;   // every mode a created file had before its final one
bool mirando = false;

void anota(unsigned modo) {
  std::lock_guard<std::mutex> l(vistoM);
  if (mirando) visto.push_back(modo & 07777);
}

unsigned umascara() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}   // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
  mode_t modo = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    modo = static_cast<mode_t>(va_arg(ap, unsigned));
    va_end(ap);
    anota(modo & ~umascara());
  }
  return real(path, flags, modo);
}

extern "C" __attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open64"));
  mode_t modo = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    modo = static_cast<mode_t>(va_arg(ap, unsigned));
    va_end(ap);
    anota(modo & ~umascara());
  }
  return real(path, flags, modo);
}

extern "C" __attribute__((visibility("default"))) int fchmod(int fd, mode_t modo) {
  using Fchmod = int (*)(int, mode_t);
  static Fchmod real = reinterpret_cast<Fchmod>(dlsym(RTLD_NEXT, "fchmod"));
  struct stat st;
  if (::fstat(fd, &st) == 0) anota(static_cast<unsigned>(st.st_mode));
  return real(fd, modo);
}

namespace {

// A replacement of a file of each mode, and a new file: no mode the temporary file had on
// the way has a bit its final mode lacks, and the final mode is the old file's (a new
// file: what the umask leaves of 0666).
TEST(CreacionTemporalTest, TemporaryFileHasItsFinalModeFromItsCreation) {
  TempDir dir;
  const mode_t antes = ::umask(002);
  struct Caso {
    const char* nombre;
    int modoViejo;   // -1: no file to replace
  };
  const Caso casos[] = {
      {"privado", 0600}, {"solo del dueno, lectura", 0400}, {"de grupo", 0660}, {"de todos", 0666},
      {"nuevo", -1},
  };
  for (const Caso& c : casos) {
    const std::string destino = dir.file(std::string("d-") + c.nombre);
    if (c.modoViejo >= 0) {
      escribeFichero(destino, "viejo");
      ASSERT_EQ(::chmod(destino.c_str(), static_cast<mode_t>(c.modoViejo)), 0) << c.nombre;
    }
    {
      std::lock_guard<std::mutex> l(vistoM);
      visto.clear();
      mirando = true;
    }
    Cb_file f;
    std::string temporal;
    const int ok = f.abreTemporal(destino.c_str(), &temporal);
    {
      std::lock_guard<std::mutex> l(vistoM);
      mirando = false;
    }
    if (!ok) {   // not writable by its owner (unless the test runs as root): nothing is made
      EXPECT_EQ(c.modoViejo, 0400) << c.nombre;
      continue;
    }
    struct stat st;
    ASSERT_EQ(::stat(temporal.c_str(), &st), 0) << c.nombre;
    const unsigned final = st.st_mode & 07777;
    EXPECT_EQ(final, c.modoViejo >= 0 ? static_cast<unsigned>(c.modoViejo) : 0664u) << c.nombre;
    std::lock_guard<std::mutex> l(vistoM);
    EXPECT_FALSE(visto.empty()) << c.nombre;   // the creation was seen
    for (unsigned m : visto) EXPECT_EQ(m & ~final, 0u) << c.nombre << " vio " << std::oct << m;
    f.cierra();
    Cb_file::borra(temporal.c_str());
  }
  ::umask(antes);
}

// The partial file of a download that a later try may continue: made anew or kept to go on
// with, it has the protection of the file it is to replace from its creation on, and one kept
// is not made wider.
TEST(CreacionTemporalTest, APartialFileHasTheModeOfItsDestinationFromItsCreation) {
  TempDir dir;
  const mode_t antes = ::umask(002);
  struct Caso {
    const char* nombre;
    int modoViejo;   // -1: no file to replace
    bool anexo;
  };
  const Caso casos[] = {
      {"privado, de nuevo", 0600, false},  {"privado, para seguir", 0600, true},
      {"de grupo, de nuevo", 0660, false}, {"nuevo, para seguir", -1, true},
      {"nuevo, de nuevo", -1, false},
  };
  for (const Caso& c : casos) {
    const std::string destino = dir.file(std::string("d-") + c.nombre);
    const std::string parcial = destino + ".parcial";
    if (c.modoViejo >= 0) {
      escribeFichero(destino, "viejo");
      ASSERT_EQ(::chmod(destino.c_str(), static_cast<mode_t>(c.modoViejo)), 0) << c.nombre;
    }
    const unsigned esperado = c.modoViejo >= 0 ? static_cast<unsigned>(c.modoViejo) : 0664u;
    for (int vez = 0; vez < 2; ++vez) {   // made, then opened again (kept, or made anew)
      {
        std::lock_guard<std::mutex> l(vistoM);
        visto.clear();
        mirando = true;
      }
      Cb_file f;
      const int ok = f.abreParcial(destino.c_str(), parcial.c_str(), c.anexo);
      {
        std::lock_guard<std::mutex> l(vistoM);
        mirando = false;
      }
      ASSERT_TRUE(ok) << c.nombre;
      char abc[] = "abc";
      if (vez == 0) {
        ASSERT_EQ(f.escribe(abc, 3), 1) << c.nombre;
      }
      f.cierra();
      struct stat st;
      ASSERT_EQ(::stat(parcial.c_str(), &st), 0) << c.nombre;
      EXPECT_EQ(st.st_mode & 07777, esperado) << c.nombre << " vez " << vez;
      EXPECT_EQ(leeFichero(parcial), vez == 0 || c.anexo ? "abc" : "")
          << c.nombre << " vez " << vez;
      std::lock_guard<std::mutex> l(vistoM);
      for (unsigned m : visto) EXPECT_EQ(m & ~esperado, 0u) << c.nombre << " vio " << std::oct << m;
    }
    Cb_file::borra(parcial.c_str());
  }
  ::umask(antes);
}

}   // namespace
