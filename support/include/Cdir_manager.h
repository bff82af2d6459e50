#ifndef CDIR_MANAGER_H
#define CDIR_MANAGER_H

#include <cstdint>
#include <vector>

#include "mardek_export.h"

class StrArray;
class C_error;

// Size, modification time and permission bits of one entry of a directory (of what a link
// leads to).
struct AtributosEntrada {
  std::int64_t tamano = 0;      // bytes (of a directory: what the system says)
  std::int64_t tiempoNs = 0;    // last modification, ns since 1970-01-01 UTC
  std::uint32_t permisos = 0;   // permission bits (07777); Win32: 0755 for a directory, 0644
                                // for a file, 0444 for a read-only one
};

class MARDEK_API Cdir_manager {
public:
  static const int kLenNombre = 256;   // buffer of nombre_archivo, with the terminator

  // Lists the directory dir: the names of its files into ficheros, of its subdirectories
  // into dirs ("." and ".." left out), each list emptied first and sorted by byte value.
  // 1 = listed, 0 = dir is missing or not a directory (both lists left empty). error may be null.
  static int listar_elementos(const char* dir, StrArray* ficheros, StrArray* dirs, C_error* error);
  // The same for the directory ruta (relative) below raiz, only when it lies below raiz
  // as links resolve (as Cb_file::abreBajo); entries that are links leading out of raiz are
  // left out.
  static int listarBajo(const char* raiz, const char* ruta, StrArray* ficheros, StrArray* dirs,
                        C_error* error);
  // The same with the attributes of each name, in the order of its list (af for ficheros, ad
  // for dirs; each emptied first, may be null).
  static int listarBajo(const char* raiz, const char* ruta, StrArray* ficheros, StrArray* dirs,
                        std::vector<AtributosEntrada>* af, std::vector<AtributosEntrada>* ad,
                        C_error* error);
  // Copies the last component of path (after the last '\\' or '/') into buf (kLenNombre
  // bytes, cut to kLenNombre - 1 characters) and returns buf.
  static char* nombre_archivo(const char* path, char* buf);

  // Creates the directory path; its parent must exist. 1 = created, or already a directory
  // (also behind a link); 0 = failed, told to error (may be null).
  static int creaDirectorio(const char* path, C_error* error);
  // 1 = path is a directory (also behind a link); 0 otherwise.
  static int esDirectorio(const char* path);
  // Sets the modification time of the file or directory path (ns since 1970; Win32 keeps 100
  // ns). 1 = set; 0 = failed, told to error (may be null).
  static int poneTiempo(const char* path, std::int64_t tiempoNs, C_error* error);
  // Removes the empty directory path, never a link to one. 1 = removed; 0 = failed.
  static int borraDirectorio(const char* path, C_error* error);
  // What path is, not following a link at its end.
  enum Tipo { kNada, kFichero, kDirectorio, kEnlace, kOtro };
  // a (may be null): the attributes of a file or a directory.
  static Tipo examina(const char* path, AtributosEntrada* a);
  // Whether nobody but the file's owner may read the file path: 1 = only the owner, 0 = its
  // group or others may read it, -1 = it cannot be examined (told to error). On Windows,
  // where access is an access list, 1 when no entry lets anyone read it but its owner, this
  // user, the system and the administrators. escritura: the same of writing (or, on Windows,
  // changing the access list or the owner of) the file, as ssh judges its configuration.
  static int soloDelDueno(const char* path, C_error* error, bool escritura);
  static int soloDelDueno(const char* path, C_error* error);   // of reading
};

#endif
