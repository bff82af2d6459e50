// The path rules, and opening and listing below a root: for any request path, what the rules
// allow has no ".." component and is not absolute (under the Windows rules, no component but
// "." ends in a dot or a space), and nothing opened or listed below the root ever comes from
// outside it (a tree with links that lead out is made once).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "Cb_file.h"
#include "Cdir_manager.h"
#include "StrArray.h"
#include "comun.h"
#include "rutas.h"

namespace {

namespace fs = std::filesystem;

std::string raiz;

void escribe(const fs::path& p, const char* texto) {
  std::FILE* f = std::fopen(p.string().c_str(), "wb");
  if (!f) std::abort();
  std::fputs(texto, f);
  std::fclose(f);
}

void prepara() {
  static fuzz::Silencio silencio;
  if (!raiz.empty()) return;
  fs::path base =
      fs::temp_directory_path() / ("brondel-fuzz-rutas-" + std::to_string(std::random_device{}()));
  fs::create_directories(base / "raiz" / "sub");
  fs::create_directories(base / "fuera");
  escribe(base / "raiz" / "a", "dentro");
  escribe(base / "raiz" / "sub" / "b", "dentro");
  escribe(base / "fuera" / "fuera-secreto", "secreto");
  std::error_code ec;
  fs::create_symlink("a", base / "raiz" / "enlace", ec);
  fs::create_symlink("../fuera/fuera-secreto", base / "raiz" / "escapa", ec);
  fs::create_symlink((base / "fuera").string(), base / "raiz" / "sub" / "abs", ec);
  fs::create_directory_symlink("..", base / "raiz" / "sub" / "arriba", ec);
  fs::create_directory_symlink("../..", base / "raiz" / "sub" / "dos", ec);
  raiz = (base / "raiz").string() + "/";
}

bool tieneComponente(const std::string& p, const char* c) {
  std::size_t ini = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      if (p.compare(ini, i - ini, c) == 0 && std::strlen(c) == i - ini) return true;
      ini = i + 1;
    }
  }
  return false;
}

// Whether a component of p other than "." ends in '.' or ' '.
bool terminaEnPuntoOEspacio(const std::string& p) {
  std::size_t ini = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      const std::size_t n = i - ini;
      if (n > 0 && !(n == 1 && p[ini] == '.') && (p[i - 1] == '.' || p[i - 1] == ' ')) return true;
      ini = i + 1;
    }
  }
  return false;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  prepara();
  std::string ruta(reinterpret_cast<const char*>(data), n < 255 ? n : 255);
  ruta = ruta.c_str();   // up to the first NUL, as the wire's field is read
  const bool permitida = rutaPermitida(ruta.c_str());
  if (permitida) {
    if (tieneComponente(ruta, "..")) std::abort();
    if (!ruta.empty() && (ruta[0] == '/' || ruta[0] == '\\' || (ruta.size() > 1 && ruta[1] == ':')))
      std::abort();
  }
  if (rutaPermitidaWindows(ruta.c_str())) {
    if (!permitida) std::abort();
    // Windows would drop a trailing dot or space: only "." itself may end in one.
    if (terminaEnPuntoOEspacio(ruta)) std::abort();
  }
  (void)rutaAbsoluta(ruta.c_str());

  // Below the root, whatever the rules say: the opening itself must not leave it.
  Cb_file f;
  if (f.abreBajo(raiz.c_str(), ruta.c_str())) {
    char b[16] = {0};
    if (f.lee(b, sizeof b - 1) && std::strcmp(b, "secreto") == 0) std::abort();
    f.cierra();
  }
  StrArray ficheros;
  StrArray dirs;
  if (Cdir_manager::listarBajo(raiz.c_str(), ruta.c_str(), &ficheros, &dirs, nullptr)) {
    for (int i = 0; i < ficheros.count(); ++i)
      if (std::strcmp(ficheros.get(i), "fuera-secreto") == 0) std::abort();
  }
  return 0;
}
