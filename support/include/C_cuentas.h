#ifndef C_CUENTAS_H
#define C_CUENTAS_H

#include <cstdint>
#include <string>

#include "mardek_export.h"

class C_error;

// Accounts and file permissions, for the programs that prepare and check a server's files.
// Where the platform has no such notion (Windows has access lists, not permission bits),
// the functions say so in their result.
class MARDEK_API C_cuentas {
public:
  // creaPrivado's results by name.
  enum Creacion {
    kCreado = 1,      // the file was created
    kYaExiste = 0,    // something exists there already; nothing was done
    kNoCreado = -1,   // it failed (told to the error sink)
  };
  // Creates the empty file path, readable and writable by its owner only from the moment it
  // exists (POSIX mode 0600, whatever the umask; on Windows an access list of its own that
  // lets in only this user, the system and the administrators). 1 created (kCreado), 0
  // something exists there already (kYaExiste), -1 failed (kNoCreado; told to error, which
  // may be null).
  static int creaPrivado(const char* path, C_error* error);
  // Owner and permission bits of what path names (links followed): true with *cuenta the
  // owner's account name (its number when it has none) and *modo the bits (07777 mask).
  // false when nothing is there, or on Windows.
  static bool dueno(const char* path, std::string* cuenta, std::uint32_t* modo);
  // puedeListar's results by name.
  enum Listado {
    kPuedeListar = 1,     // the account may list the directory
    kNoPuedeListar = 0,   // it may not, or path names no directory
    kSinCuenta = -1,      // there is no such account
    kNoSeSabe = -2,       // the platform cannot tell (Windows)
  };
  // Whether the account cuenta may list the directory path (read and search on it, search on
  // every directory above it), by the permission bits, owner and groups of each, the
  // account's supplementary groups included; access lists are not looked at. 1 yes
  // (kPuedeListar), 0 no (kNoPuedeListar), -1 there is no such account (kSinCuenta), -2 the
  // platform cannot tell (kNoSeSabe).
  static int puedeListar(const char* path, const char* cuenta);
  // Whether this process can open the directory path to list it.
  static bool listable(const char* path);
};

#endif
