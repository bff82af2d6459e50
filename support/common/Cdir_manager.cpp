#include "Cdir_manager.h"

#include <algorithm>
#include <string>
#include <vector>
#include <cstdio>
#include <cstring>

#include "C_error.h"
#include "C_log.h"
#include "StrArray.h"
#include "plataforma.h"

const int Cdir_manager::kLenNombre;

namespace {

// Sorts names by byte value, their attributes (when there are) along with them.
void ordena(std::vector<std::string>& n, std::vector<AtributosEntrada>* a) {
  if (!a) {
    std::sort(n.begin(), n.end());
    return;
  }
  std::vector<std::size_t> orden(n.size());
  for (std::size_t i = 0; i < orden.size(); ++i) orden[i] = i;
  std::sort(orden.begin(), orden.end(), [&n](std::size_t x, std::size_t y) { return n[x] < n[y]; });
  std::vector<std::string> ns;
  std::vector<AtributosEntrada> as;
  ns.reserve(n.size());
  as.reserve(n.size());
  for (std::size_t i : orden) {
    ns.push_back(std::move(n[i]));
    as.push_back((*a)[i]);
  }
  n.swap(ns);
  a->swap(as);
}

int llena(bool listado, std::vector<std::string>& f, std::vector<std::string>& d,
          StrArray* ficheros, StrArray* dirs, std::vector<AtributosEntrada>* af,
          std::vector<AtributosEntrada>* ad, C_error* error) {
  if (!listado) {
    const int codigo = plat::ultimoError();
    if (error) error->pon_win("Cdir_manager");
    if (plat::sinDescriptores(codigo)) {
      char texto[256];
      plat::textoError(codigo, texto, sizeof texto);
      C_log::log("Cdir_manager", "Sin descriptores para listar directorio: %s", texto);
    }
    if (af) af->clear();
    if (ad) ad->clear();
    return 0;
  }
  ordena(f, af);
  ordena(d, ad);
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
  return llena(dir && plat::listaDirectorio(dir, &f, &d), f, d, ficheros, dirs, nullptr, nullptr,
               error);
}

int Cdir_manager::listarBajo(const char* raiz, const char* ruta, StrArray* ficheros, StrArray* dirs,
                             C_error* error) {
  return listarBajo(raiz, ruta, ficheros, dirs, nullptr, nullptr, error);
}

int Cdir_manager::listarBajo(const char* raiz, const char* ruta, StrArray* ficheros, StrArray* dirs,
                             std::vector<AtributosEntrada>* af, std::vector<AtributosEntrada>* ad,
                             C_error* error) {
  if (ficheros) ficheros->clear();
  if (dirs) dirs->clear();
  if (af) af->clear();
  if (ad) ad->clear();
  std::vector<std::string> f, d;
  return llena(raiz && ruta && plat::listaDirectorioBajo(raiz, ruta, &f, &d, af, ad), f, d,
               ficheros, dirs, af, ad, error);
}

// buf needs room for kLenNombre bytes; a longer name is cut. "a/b\c.txt" gives "c.txt"; "a/" and
// null give "".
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

int Cdir_manager::soloDelDueno(const char* path, C_error* error) {
  return soloDelDueno(path, error, false);
}

int Cdir_manager::soloDelDueno(const char* path, C_error* error, bool escritura) {
  int r = plat::soloDelDueno(path, escritura);
  if (r < 0 && error) error->pon_win("Cdir_manager");
  return r;
}

int Cdir_manager::poneTiempo(const char* path, std::int64_t tiempoNs, C_error* error) {
  if (path && plat::poneTiempo(path, tiempoNs)) return 1;
  if (error) error->pon_win("Cdir_manager");
  return 0;
}

int Cdir_manager::borraDirectorio(const char* path, C_error* error) {
  if (path && plat::borraDirectorio(path)) return 1;
  if (error) error->pon_win("Cdir_manager");
  return 0;
}

Cdir_manager::Tipo Cdir_manager::examina(const char* path, AtributosEntrada* a) {
  bool enlace = false;
  switch (plat::examinaSinSeguir(path ? path : "", &enlace, a)) {
    case plat::kNada:
      return kNada;
    case plat::kFichero:
      return kFichero;
    case plat::kDirectorio:
      return kDirectorio;
    default:
      return enlace ? kEnlace : kOtro;
  }
}
