#include "Cdir_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "C_error.h"
#include "C_log.h"
#include "StrArray.h"
#include "plataforma.h"

const int Cdir_manager::kLenNombre;

namespace {

int llena(bool listado, std::vector<std::string>& f, std::vector<std::string>& d,
          StrArray* ficheros, StrArray* dirs, C_error* error) {
  if (!listado) {
    const int codigo = plat::ultimoError();
    if (error) error->pon_win("Cdir_manager");
    if (plat::sinDescriptores(codigo)) {
      char texto[256];
      plat::textoError(codigo, texto, sizeof texto);
      C_log::log("Cdir_manager", "Sin descriptores para listar directorio: %s", texto);
    }
    return 0;
  }
  std::sort(f.begin(), f.end());
  std::sort(d.begin(), d.end());
  if (ficheros)
    for (const std::string& s : f) ficheros->add(s.c_str());
  if (dirs)
    for (const std::string& s : d) dirs->add(s.c_str());
  return 1;
}

}   // namespace

int Cdir_manager::listar_elementos(const char* dir, StrArray* ficheros, StrArray* dirs,
                                   C_error* error) {
  if (ficheros) ficheros->clear();
  if (dirs) dirs->clear();
  std::vector<std::string> f, d;
  return llena(dir && plat::listaDirectorio(dir, &f, &d), f, d, ficheros, dirs, error);
}

int Cdir_manager::listarBajo(const char* raiz, const char* ruta, StrArray* ficheros, StrArray* dirs,
                             C_error* error) {
  if (ficheros) ficheros->clear();
  if (dirs) dirs->clear();
  std::vector<std::string> f, d;
  return llena(raiz && ruta && plat::listaDirectorioBajo(raiz, ruta, &f, &d), f, d, ficheros, dirs,
               error);
}

char* Cdir_manager::nombre_archivo(const char* path, char* buf) {
  const char* p = path ? path : "";
  const char* ultimo = p;
  for (const char* c = p; *c; ++c)
    if (*c == '\\' || *c == '/') ultimo = c + 1;
  std::snprintf(buf, kLenNombre, "%s", ultimo);
  return buf;
}

int Cdir_manager::creaDirectorio(const char* path, C_error* error) {
  if (plat::creaDirectorio(path)) return 1;
  if (error) error->pon_win("Cdir_manager");
  return 0;
}

int Cdir_manager::esDirectorio(const char* path) { return plat::esDirectorio(path) ? 1 : 0; }

int Cdir_manager::soloDelDueno(const char* path, C_error* error, bool escritura) {
  int r = plat::soloDelDueno(path, escritura);
  if (r < 0 && error) error->pon_win("Cdir_manager");
  return r;
}
