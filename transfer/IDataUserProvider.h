#ifndef IDATAUSERPROVIDER_H
#define IDATAUSERPROVIDER_H

#include <cstddef>

#include "brondel_export.h"

struct DataUser;

// Where connection processes look users up and the server finds its listen address.
// Implementations must allow getDataUser from several threads at once.
class BRONDEL_API IDataUserProvider {
public:
  // user->name holds the name. When found: true, with id, permisos and the stored key
  // (clave, NUL-terminated) written into the record and the root directory into rootPath
  // (260 bytes). false when unknown or the store cannot be read.
  virtual bool getDataUser(DataUser* user, char* rootPath) = 0;
  // Writes the listen address (128-byte buffer) and port. true when found.
  virtual bool getServer(char* ip, int* puerto) = 0;
};

// Answer of a user lookup that can tell an unknown user from a store that cannot answer.
enum class Busqueda { encontrado, desconocido, noDisponible };
constexpr std::size_t kLenClaveGuardada = 256;   // stored key: plain or a password hash string
class BRONDEL_API IBuscadorUsuarios {
public:
  virtual Busqueda buscaUsuario(DataUser* user, char* claveGuardada, char* rootPath) = 0;
};

#endif
