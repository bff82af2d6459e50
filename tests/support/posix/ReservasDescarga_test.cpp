// What a download reserves per package once it runs: nothing. The client's thread is
// watched from inside the process: this program puts its own mmap() in front of the C
// library's (the receive buffer's large reservations go through it) and replaces operator
// new (not under a sanitizer, which has its own), and counts both on the thread that
// downloads. A download eight times as long as
// another reserves about as often. POSIX only: a program of its own, so that the
// interposition touches no other test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "BrondelClient.h"
#include "BrondelManager.h"
#include "brondel_prueba.h"
#include "protocolo.h"
#include "testutil.h"

namespace {

thread_local bool mirando = false;
thread_local long reservas = 0;

void anota() {
  if (mirando) ++reservas;
}

}   // namespace

extern "C" __attribute__((visibility("default"))) void* mmap(void* dir, size_t n, int prot,
                                                             int flags, int fd, off_t pos) {
  using Mmap = void* (*)(void*, size_t, int, int, int, off_t);
  static Mmap real = reinterpret_cast<Mmap>(dlsym(RTLD_NEXT, "mmap"));
  anota();
  return real(dir, n, prot, flags, fd, pos);
}

// A sanitizer's run time brings its own operator new (linked in statically by clang): there
// the large reservations, through mmap, are counted alone.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define RESERVAS_SIN_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define RESERVAS_SIN_NEW 1
#endif
#if !defined(RESERVAS_SIN_NEW)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"   // new is malloc here
void* operator new(std::size_t n) {
  anota();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  anota();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

// Reservations made by the calling thread while one file of n bytes is fetched the way
// brondel fetches it (extensions, resume request from 0).
long reservasDe(const std::string& raiz, int puerto, std::size_t n, std::uint32_t semilla) {
  const std::string nombre = "f" + std::to_string(n);
  escribeFichero(raiz + "/srv/" + nombre, bytesAzar(n, semilla));
  BrondelClient c;
  c.setExtensiones(kExtTodas);
  EXPECT_TRUE(c.conecta("127.0.0.1", puerto));
  EXPECT_TRUE(c.Presenta("ana", "Secreta1"));
  const std::string destino = raiz + "/" + nombre;
  reservas = 0;
  mirando = true;
  const bool ok = c.descargaDesde(nombre.c_str(), destino.c_str(), (destino + ".parte").c_str());
  mirando = false;
  EXPECT_TRUE(ok) << n;
  EXPECT_EQ(n, leeFichero(destino).size());
  c.desconecta();
  return reservas;
}

TEST(ReservasDescargaTest, ALongerDownloadReservesNoMoreThanAShortOne) {
  TempDir dir;
  ASSERT_EQ(0, ::mkdir(dir.file("srv").c_str(), 0755));
  ProveedorPrueba proveedor;
  proveedor.agrega("ana", "Secreta1", dir.file("srv"));
  ServidorPrueba servidor(&proveedor);
  ASSERT_TRUE(servidor.arranca());
  const long corta = reservasDe(dir.path(), servidor.puerto(), 8u << 20, 1);
  const long larga = reservasDe(dir.path(), servidor.puerto(), 64u << 20, 2);
  // 56 MiB more are about 900 packages more: a reservation per package would show.
  EXPECT_LE(larga, corta + 16) << "corta " << corta;
}

}   // namespace
