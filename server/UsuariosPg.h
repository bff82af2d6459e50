// Users kept in PostgreSQL (table clients_brondel, as in brondel.db), read through libpq.
// The server takes them from there when conf_brondel names a connection string in its
// column usuarios_pg; brondel.db keeps the listen address and the limits.
#ifndef USUARIOSPG_H
#define USUARIOSPG_H

#include <string>

#include "IDataUserProvider.h"

struct AjustesPg {
  int conexiones = 4;   // connections in the shared pool
  int plazoMs = 3000;   // bound of one lookup: a slot, connecting, the query
};

// Whether this build can read users from PostgreSQL (false: built without libpq).
bool hayUsuariosPg();

// Checks the connection string for use by the server: its keywords must parse and it may
// not hold a password (that belongs in a passfile). true when usable; otherwise false and
// *motivo says why, in words that never repeat a value of the string.
bool compruebaConexionPg(const std::string& conexion, std::string* motivo);

// The host, port and database the string names ("host=... port=... dbname=..." with the
// libpq defaults for what it leaves out), for the log: never the user or anything else.
std::string destinoPg(const std::string& conexion);

// The PostgreSQL user provider: a pool of up to a.conexiones connections shared by every
// lookup; the database never holds more of them at once. Connections are made when a lookup
// needs one and still has time left, so a database that is down at start, or goes away and
// comes back, is used as soon as it answers. Every wait (a free connection, connecting, the
// query) ends at the lookup's bound (a.plazoMs from its start), with a line that says which;
// the statement also carries that bound as statement_timeout. A statement still running at
// the bound is cancelled and its connection kept in the pool's count until it has answered
// (then used again) or a while longer (then closed). A connection that failed is closed and
// replaced at the next lookup. Nothing is cached: a
// key changed in the table counts from the next lookup. Lookups may run on many threads.
class UsuariosPg : public IDataUserProvider, public IBuscadorUsuarios {
public:
  // Null when this build has no libpq or the string is not usable (with a log line saying
  // why). getServer answers from direccion (brondel.db's provider) when given.
  static UsuariosPg* crea(const std::string& conexion, const AjustesPg& a,
                          IDataUserProvider* direccion);
  ~UsuariosPg();   // closes the pool; no lookup may be running
  UsuariosPg(const UsuariosPg&) = delete;
  UsuariosPg& operator=(const UsuariosPg&) = delete;

  // user->name (read as at most 31 characters) in clients_brondel, whose columns are
  // found by their exact names (further ones are ignored). encontrado: id and permisos
  // written into *user, the stored key (the optional column clave_hash when the row has one,
  // else clave) into claveGuardada (kLenClaveGuardada bytes) and the root into rootPath (260
  // bytes); with several rows the last one read wins. desconocido: no such row, a stored
  // value that does not fit, or no table clients_brondel or a column the lookup needs.
  // noDisponible: the database did not answer within the bound, refused the role, or
  // the query failed otherwise. Only encontrado writes anything.
  Busqueda buscaUsuario(DataUser* user, char* claveGuardada, char* rootPath) override;
  // As buscaUsuario, with column clave into user->clave; true only when found and it fits.
  bool getDataUser(DataUser* user, char* rootPath) override;
  bool getServer(char* ip, int* puerto) override;

  // Connections open now (idle or in use), for tests.
  int abiertas();

private:
  struct Impl;
  explicit UsuariosPg(Impl* impl);
  Impl* impl_;
};

#endif
