#ifndef BRONDELFILLER_H
#define BRONDELFILLER_H

#include "IDataUserProvider.h"

class CppSQLite3DB;

// The server's user provider, backed by "brondel.db" in the working directory, which it only
// reads (the file is opened read-only and never created). One per process (getFiller); that
// one is never destroyed. getDataUser and getServer may run on many threads at once: they
// share the one serialized SQLite connection and take no lock of their own.
// No database error leaves a lookup: each one answers true or false.
class BrondelFiller : public IDataUserProvider {
public:
  BrondelFiller();     // without database
  ~BrondelFiller();    // closes the database (only for providers other than getFiller's)
  BrondelFiller(const BrondelFiller&) = delete;
  BrondelFiller& operator=(const BrondelFiller&) = delete;

  // Looks up user->name (read as at most 31 characters) in clients_brondel. true: id,
  // permisos and clave (the stored key) written into *user and the root directory into
  // rootPath (260 bytes); with several rows of that name the last one read wins. false when
  // unknown, when a stored clave (over 31 characters) or path_raid (over 259) does not fit,
  // or on any database error; then the record and rootPath are left as they were.
  bool getDataUser(DataUser* user, char* rootPath) override;
  // Listen address (128-byte buffer) and port from conf_brondel, last row wins. Without a
  // database: false, nothing written. No row, an ip over 127 characters or a database
  // error: false with ip "" and port -1.
  bool getServer(char* ip, int* puerto) override;
  // Opens "brondel.db" of the working directory for this provider. false (and a log line)
  // when SQLite cannot share a connection between threads, when the file does not exist
  // (the provider stays without database) or when opening fails (the provider keeps the
  // unopened connection and every lookup fails). Meant to run once; a provider that already
  // has a database is left as it is and gets false.
  bool inicializaDb();

  CppSQLite3DB* db;   // owned; null when the provider has no database
};

// The process-wide provider, created on the first call, which also starts its database
// (once, even when that fails). The first call must come from one thread before any other
// (the program entry does it on the main thread before listening).
BrondelFiller* getFiller();

#endif
