// Win32 side of TLS: not in this build yet. Every context fails with one reason, so a
// server refuses its TLS settings and a client that requires TLS says it cannot.
#include "plataforma.h"

namespace plat {

namespace {
const char kNoDisponible[] = "TLS is not available in the Windows build";
}

struct ContextoTls {};
struct SesionTls {};

bool tlsDisponible() { return false; }

ContextoTls* tlsServidor(const char*, const char*, std::string* error) {
  *error = kNoDisponible;
  return nullptr;
}

ContextoTls* tlsCliente(const char*, std::string* error) {
  *error = kNoDisponible;
  return nullptr;
}

void tlsLibera(ContextoTls* c) { delete c; }

SesionTls* tlsSesion(ContextoTls*, mk_sock_t, const char*, std::string* error) {
  *error = kNoDisponible;
  return nullptr;
}

int tlsSaluda(SesionTls*, int, std::string* error) {
  *error = kNoDisponible;
  return kError;
}

int tlsEnvia(SesionTls*, const void*, int, int) { return kError; }
int tlsRecibe(SesionTls*, void*, int, int) { return kError; }
void tlsCierra(SesionTls* t) { delete t; }
bool tlsPar(SesionTls*, ParTls*) { return false; }

std::string tlsExamina(const char*, const char*, std::int64_t*) { return kNoDisponible; }

std::string tlsCreaCertificado(const char*, const char*, const std::vector<std::string>&, int) {
  return kNoDisponible;
}

bool tlsHuellaFichero(const char*, unsigned char*) { return false; }

}   // namespace plat
