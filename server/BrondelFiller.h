#ifndef BRONDELFILLER_H
#define BRONDELFILLER_H

#include "IDataUserProvider.h"

class CppSQLite3DB;

// The server's user provider, backed by "brondel.db" in the working directory, which it only
// reads. One per process (getFiller); never destroyed. getDataUser may run on many threads.
class BrondelFiller : public IDataUserProvider {
public:
  BrondelFiller();
  bool getDataUser(DataUser* user, char* rootPath) override;
  bool getServer(char* ip, int* puerto) override;
  bool inicializaDb();

  CppSQLite3DB* db;   // owned; null when the provider has no database
};

// The process-wide provider, created (and its database started) on the first call.
BrondelFiller* getFiller();

#endif
