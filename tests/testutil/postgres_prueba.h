// A throwaway PostgreSQL for tests: a cluster made with initdb in a temporary directory,
// listening on 127.0.0.1 on a free port (and on a socket in that directory), with the
// database "brondel", its table clients_brondel and the role "quenrig" of
// server/schema-postgresql.sql, whose password is in a passfile. Run as a system user of its
// own when the test runs as root (PostgreSQL refuses root). Stopped by its process id when
// the object goes, and by a watchdog process when the test process dies first.
// POSIX only; needs libpq and Debian's postgresql package.
#ifndef POSTGRES_PRUEBA_H
#define POSTGRES_PRUEBA_H

#include <string>
#include <vector>

#include "testutil.h"

class PostgresPrueba {
public:
  PostgresPrueba();
  ~PostgresPrueba();   // stops the server and removes its directory

  // Makes and starts the cluster. false with *motivo when none can be started here.
  bool arranca(std::string* motivo);
  // Fast shutdown by the postmaster's id, waited for; then started again on the same port.
  bool para();
  bool reanuda();
  // Every process of the cluster stopped (SIGSTOP) / continued: a hung database.
  bool congela();
  bool descongela();

  // Runs SQL as the superuser on the database brondel; false (with the error) on failure.
  bool sql(const std::string& sentencias, std::string* error = nullptr);
  // Connections the role quenrig holds now (pg_stat_activity); -1 on failure.
  int conexionesQuenrig();
  // The process ids of the backends serving the role quenrig now; empty on failure.
  std::vector<long> pidsQuenrig();

  // libpq connection string of the role quenrig over TCP, its password from the passfile.
  std::string conexion() const;
  // The same with a passfile that holds a wrong password.
  std::string conexionClaveMala() const;
  int puerto() const { return puerto_; }
  const std::string& dir() const { return dir_.path(); }

private:
  bool inicia(std::string* motivo);
  long pidPostmaster() const;
  std::vector<long> procesos() const;   // the postmaster and its children
  std::string comoUsuario(const std::string& orden) const;

  TempDir dir_;
  std::string bin_;
  std::string usuario_;   // system user the server runs as; empty: ourselves
  int puerto_ = -1;
  bool vivo_ = false;
  bool congelado_ = false;
  int vigia_ = -1;   // write end of the watchdog's pipe
  long pidVigia_ = -1;
};

// The SQL of clients_brondel and the role (server/schema-postgresql.sql), read from the
// source tree; empty when it cannot be read.
std::string esquemaPostgres();

#endif
