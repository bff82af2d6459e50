#ifndef CDIR_MANAGER_H
#define CDIR_MANAGER_H

#include "mardek_export.h"

class StrArray;
class C_error;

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
  static int listar_bajo(const char* raiz, const char* ruta, StrArray* ficheros, StrArray* dirs,
                         C_error* error);
  // Copies the last component of path (after the last '\\' or '/') into buf (kLenNombre
  // bytes, cut to kLenNombre - 1 characters) and returns buf.
  static char* nombre_archivo(const char* path, char* buf);
};

#endif
