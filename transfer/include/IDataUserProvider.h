#ifndef IDATAUSERPROVIDER_H
#define IDATAUSERPROVIDER_H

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

#endif
