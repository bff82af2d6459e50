// Example for users of the Brondel library, with both of its client interfaces: log in,
// download one file while a listener prints its progress, then fetch several files with a
// DescargadorFiles batch (BrondelClient.h, DescargadorFiles.h); and the same file again
// with the C++ client, brondel::Cliente (BrondelCliente.h), after listing the root.
//
//   BRONDEL_KEY_FILE=~/.ana.key descarga_ejemplo ip port user dir/ file [file...]
//
// downloads the first file as dir/uno.<name> with a BrondelClient, then every file into
// dir/ (dir ends in '/') on the batch's own thread, then the first file as dir/cpp.<name>
// with a brondel::Cliente. The key is the first line of the file BRONDEL_KEY_FILE names, or
// else BRONDEL_KEY: never an argument, which every user of the machine could read in the
// process list. Exit status 0 when everything arrived.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "BrondelClient.h"
#include "BrondelCliente.h"
#include "DescargadorFiles.h"
#include "StrArray.h"

namespace {

// Prints each new whole percent of a download, and its end.
class Progreso : public BrondelClientLisener {
public:
  explicit Progreso(const char* nombre) : nombre_(nombre) {}
  void setStatus(double porcentaje) override {
    int p = static_cast<int>(porcentaje);
    if (p == ultimo_) return;
    ultimo_ = p;
    std::printf("%s: %d%%\n", nombre_, p);
  }
  void finTransfer(bool ok) override { std::printf("%s: %s\n", nombre_, ok ? "done" : "failed"); }

private:
  const char* nombre_;
  int ultimo_ = -1;
};

// The batch's listener: called on the batch's thread; finTransfer comes once per batch.
class FinLote : public Progreso {
public:
  FinLote() : Progreso("batch") {}
  void finTransfer(bool ok) override {
    Progreso::finTransfer(ok);
    std::lock_guard<std::mutex> l(m_);
    ok_ = ok;
    fin_ = true;
    cv_.notify_all();
  }
  bool espera() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return fin_; });
    return ok_;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool fin_ = false;
  bool ok_ = false;
};

// The key: the first line of the file BRONDEL_KEY_FILE names, else BRONDEL_KEY. false when
// there is none. (The brondel program also refuses a key file that others may read.)
bool leeClave(std::string* clave) {
  if (const char* fichero = std::getenv("BRONDEL_KEY_FILE")) {
    std::ifstream f(fichero);
    return std::getline(f, *clave) && !clave->empty();
  }
  const char* entorno = std::getenv("BRONDEL_KEY");
  if (entorno) *clave = entorno;
  return entorno && *entorno;
}

}   // namespace

int main(int argc, char* argv[]) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: %s ip port user dir/ file [file...]\n"
                 "The key is the first line of the file BRONDEL_KEY_FILE names, or BRONDEL_KEY.\n",
                 argv[0]);
    return 2;
  }
  const char* ip = argv[1];
  int puerto = std::atoi(argv[2]);
  const char* user = argv[3];
  std::string clave;
  if (!leeClave(&clave)) {
    std::fprintf(stderr, "no key: set BRONDEL_KEY_FILE (a file holding it) or BRONDEL_KEY\n");
    return 2;
  }
  if (!clave.empty() && clave.back() == '\r') clave.pop_back();
  const char* key = clave.c_str();
  std::string dir = argv[4];

  // One file with a client of our own.
  {
    std::string nombre = argv[5];
    std::string::size_type barra = nombre.find_last_of("/\\");
    std::string destino =
        dir + "uno." + (barra == std::string::npos ? nombre : nombre.substr(barra + 1));
    Progreso progreso(argv[5]);
    BrondelClient cliente;
    cliente.setLisener(&progreso);
    if (!cliente.conecta(ip, puerto) || !cliente.Presenta(user, key) ||
        !cliente.DescargaFile(argv[5], destino.c_str())) {
      std::fprintf(stderr, "could not download %s\n", argv[5]);
      return 1;
    }
    cliente.desconecta();
  }

  // All of them in a batch. The list, the listener and the downloader outlive the thread.
  StrArray ficheros;
  for (int i = 5; i < argc; ++i) ficheros.add(argv[i]);
  FinLote fin;
  DescargadorFiles lote;
  lote.setServer(ip, puerto, key, user);
  if (!lote.iniciaDescarga(&ficheros, dir.c_str(), &fin)) return 1;
  bool ok = fin.espera();
  lote.cancelaDesc();   // waits for the batch's thread
  if (!ok) return 1;

  // The C++ client: connected and logged in by its constructor, goodbye in its destructor;
  // every call returns a Resultado that says what went wrong.
  brondel::Cliente cliente(ip, puerto, user, key);
  if (!cliente.estado()) {
    std::fprintf(stderr, "%s\n", cliente.estado().texto.c_str());
    return 1;
  }
  std::vector<brondel::Entrada> raiz;
  if (brondel::Resultado r = cliente.lista("/", &raiz); !r) {
    std::fprintf(stderr, "%s\n", r.texto.c_str());
    return 1;
  }
  for (const brondel::Entrada& e : raiz)
    std::printf("root: %s%s\n", e.nombre.c_str(), e.directorio ? "/" : "");
  std::string nombre = argv[5];
  std::string::size_type barra = nombre.find_last_of("/\\");
  std::string destino =
      dir + "cpp." + (barra == std::string::npos ? nombre : nombre.substr(barra + 1));
  brondel::Resultado r =
      cliente.descarga(argv[5], destino, [](std::int64_t bytes, std::int64_t total) {
        if (total > 0 && bytes == total)
          std::printf("cpp: %lld bytes\n", static_cast<long long>(bytes));
        return true;   // false would cancel
      });
  std::printf("cpp: %s\n", r ? "done" : r.texto.c_str());
  return r ? 0 : 1;
}
