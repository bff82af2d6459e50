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

// What a lookup found.
enum class Busqueda { encontrado, desconocido, noDisponible };

// Room for a stored key: the key as given or a password hash string, NUL included.
constexpr std::size_t kLenClaveGuardada = 256;

// A lookup that tells an unknown user from a store that could not answer. A provider that
// also implements it is asked through it by the connection processes (found with a
// dynamic_cast from the IDataUserProvider, whose two slots stay as they are); safe from
// several threads at once.
class BRONDEL_API IBuscadorUsuarios {
public:
  virtual ~IBuscadorUsuarios() = default;
  // user->name holds the name. encontrado: id and permisos written into *user, the stored
  // key as stored (NUL-terminated, shorter than kLenClaveGuardada bytes) into claveGuardada
  // and the root directory into rootPath (260 bytes). desconocido: no such user.
  // noDisponible: the store could not answer (down, too slow, refused us).
  virtual Busqueda buscaUsuario(DataUser* user, char* claveGuardada, char* rootPath) = 0;
};

#endif
