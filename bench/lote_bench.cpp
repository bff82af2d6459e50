// Small files one request at a time against a batch (see bench/README.md):
//   lote_bench [seconds=3] [KiB=4]
// Both ends in this process, on 127.0.0.1: files per second and the thread wake-ups
// (context switches of the whole process, both ends together) per file, for the plain
// conversation (DescargaFile, one round trip per file) and for descargaLote with the batch
// extension granted. Prints "name: value unit" lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "BrondelClient.h"
#include "Csock_svThread.h"
#include "IDataUserProvider.h"
#include "medida.h"
#include "protocolo.h"
#include "servidor_bench.h"

namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;

namespace {

const char* const kIp = "127.0.0.1";
const int kFicheros = 64;

class Proveedor : public IDataUserProvider {
public:
  explicit Proveedor(std::string raiz) : raiz_(std::move(raiz)) {}
  bool getDataUser(DataUser* user, char* rootPath) override {
    if (std::strcmp(user->name, "bench") != 0) return false;
    std::snprintf(user->clave, sizeof user->clave, "bench");
    std::snprintf(rootPath, static_cast<std::size_t>(kLenRoot), "%s", raiz_.c_str());
    return true;
  }
  bool getServer(char*, int*) override { return false; }

private:
  std::string raiz_;
};

struct Resultado {
  double porSegundo = 0;
  double voluntarios = -1;     // per file
  double involuntarios = -1;   // per file
  long fallos = 0;
};

// Downloads for `segundos`, 64 files a round, each into a new destination.
Resultado mide(const fs::path& dir, int puerto, bool lote, double segundos) {
  Resultado r;
  BrondelClient c;
  c.setExtensiones(lote ? kExtTodas : 0);
  if (!c.conecta(kIp, puerto) || !c.Presenta("bench", "bench") ||
      (lote && !(c.extensiones() & kExtLote))) {
    std::fprintf(stderr, "no se puede entrar en el servidor\n");
    std::exit(1);
  }
  long v0 = 0, i0 = 0, v1 = 0, i1 = 0;
  const bool hay = medida::cambiosContexto(&v0, &i0);
  long hechos = 0;
  const auto t0 = Reloj::now();
  double t = 0;
  std::vector<std::pair<std::string, std::string>> ronda(kFicheros);
  while ((t = std::chrono::duration<double>(Reloj::now() - t0).count()) < segundos) {
    for (int i = 0; i < kFicheros; ++i)
      ronda[static_cast<std::size_t>(i)] = {
          "f" + std::to_string(i) + ".bin",
          (dir / "cli" / ("d" + std::to_string(hechos + i))).string()};
    if (lote) {
      struct Cuenta : BrondelLoteLisener {
        long* fallos;
        void finFichero(std::size_t, bool ok, int) override { *fallos += ok ? 0 : 1; }
      } cuenta;
      cuenta.fallos = &r.fallos;
      c.descargaLote(ronda, &cuenta);
    } else {
      for (const auto& f : ronda)
        if (!c.DescargaFile(f.first.c_str(), f.second.c_str())) ++r.fallos;
    }
    hechos += kFicheros;
  }
  t = std::chrono::duration<double>(Reloj::now() - t0).count();
  if (hay && medida::cambiosContexto(&v1, &i1)) {
    r.voluntarios = static_cast<double>(v1 - v0) / static_cast<double>(hechos);
    r.involuntarios = static_cast<double>(i1 - i0) / static_cast<double>(hechos);
  }
  c.desconecta();
  r.porSegundo = static_cast<double>(hechos) / t;
  return r;
}

}   // namespace

int main(int argc, char** argv) {
  const double segundos = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int kib = argc > 2 ? std::atoi(argv[2]) : 4;
  Silencio silencio;
  fs::path dir =
      fs::temp_directory_path() / ("brondel-lote-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "srv");
  fs::create_directories(dir / "cli");
  std::vector<char> datos(static_cast<std::size_t>(kib) * 1024, 'x');
  for (int i = 0; i < kFicheros; ++i) {
    std::FILE* f =
        std::fopen((dir / "srv" / ("f" + std::to_string(i) + ".bin")).string().c_str(), "wb");
    if (!f) return 1;
    std::fwrite(datos.data(), 1, datos.size(), f);
    std::fclose(f);
  }
  Proveedor prov((dir / "srv").generic_string() + "/");
  Fabrica fabrica;
  fabrica.provider = &prov;
  int rc = 0;
  {
    Csock_svThread sv;
    sv.escucha = &fabrica;
    if (!sv.liseningThread(0, kIp, Csock_svThread::kReusa, Csock_svThread::kColaPrograma)) return 1;
    for (bool lote : {false, true}) {
      const Resultado r = mide(dir, sv.puerto(), lote, segundos);
      const char* n = lote ? "batch" : "plain";
      std::printf("%s_%dk_files_per_second: %.0f files/s\n", n, kib, r.porSegundo);
      std::printf("%s_%dk_voluntary_switches_per_file: %.2f switches/file\n", n, kib,
                  r.voluntarios);
      std::printf("%s_%dk_involuntary_switches_per_file: %.2f switches/file\n", n, kib,
                  r.involuntarios);
      std::printf("%s_%dk_files_failed: %ld files\n", n, kib, r.fallos);
      if (r.fallos) rc = 1;
      for (const auto& e : fs::directory_iterator(dir / "cli")) fs::remove(e.path());
    }
  }
  fs::remove_all(dir);
  return rc;
}
