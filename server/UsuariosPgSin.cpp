// A build without libpq: it cannot read users from PostgreSQL, and says so, so that a server
// set up for PostgreSQL does not start at all instead of serving brondel.db's users.
#include "UsuariosPg.h"

bool hayUsuariosPg() { return false; }

bool compruebaConexionPg(const std::string&, std::string* motivo) {
  *motivo = "servidor construido sin PostgreSQL";
  return false;
}

std::string destinoPg(const std::string&) { return std::string(); }

struct UsuariosPg::Impl {};

UsuariosPg* UsuariosPg::crea(const std::string&, const AjustesPg&, IDataUserProvider*) {
  return nullptr;
}

UsuariosPg::UsuariosPg(Impl* impl) : impl_(impl) {}

UsuariosPg::~UsuariosPg() { delete impl_; }

Busqueda UsuariosPg::buscaUsuario(DataUser*, char*, char*) { return Busqueda::noDisponible; }

bool UsuariosPg::getDataUser(DataUser*, char*) { return false; }

bool UsuariosPg::getServer(char*, int*) { return false; }

int UsuariosPg::abiertas() { return 0; }
