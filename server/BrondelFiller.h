#ifndef BRONDELFILLER_H
#define BRONDELFILLER_H

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "IDataUserProvider.h"

class CppSQLite3DB;

// Server settings kept in optional columns of conf_brondel; a database without a column
// (or with NULL in it) keeps the default.
struct AjustesServidor {
  int maxConexiones = 1024;     // column max_conexiones: connections at once
  int maxPorDireccion = 64;     // column max_por_direccion: from one peer address at once
  int plazoPresentacion = 60;   // column plazo_presentacion: seconds to log in
  int velocidadMinima = 1024;   // column velocidad_minima: bytes per second a download keeps
  int ventanaVelocidad = 60;    // column ventana_velocidad: seconds that rate is averaged over
  int memoriaDescargas = 256;   // column memoria_descargas: MiB of buffers of all downloads
  // Column proxies_confiables: the balancers whose connections begin with a PROXY header,
  // as IPv4 or IPv6 literals separated by commas or spaces; kept here normalised, separated
  // by one space. "" (also for NULL): none.
  std::string proxiesConfiables;
  // Only with users in PostgreSQL (usuarios_pg):
  int usuariosPgConexiones = 4;   // column usuarios_pg_conexiones: connections in the pool
  int usuariosPgPlazo = 3;        // column usuarios_pg_plazo: seconds a lookup may take
  // Column extensiones: 0, the plain conversation only; 1, the protocol's extensions granted
  // to clients that ask for them. -1 (no column, NULL): the build's default.
  int extensiones = -1;
  // The digests of the files served (resumenes.h): column resumenes_entradas, files kept;
  // column resumenes_memoria, MiB they may take.
  int resumenesEntradas = 65536;
  int resumenesMemoria = 16;
  int usuariosPlazo = 3;   // column usuarios_plazo: seconds a user lookup in this file may take
  // Column prefijos_por_minuto: MiB of resume prefixes one connection reads per minute.
  int prefijosPorMinuto = 1024;
  // Columns tls_certificado and tls_clave: paths of the PEM certificate chain and of its
  // private key; "" (also for NULL): no TLS. Column tls_obligatorio: 1, a login on a
  // connection that is not encrypted is refused; 0 (default, NULL) not.
  std::string tlsCertificado;
  std::string tlsClave;
  int tlsObligatorio = 0;
};

// The server's user provider, backed by "brondel.db" in the working directory, which it only
// reads (the file is opened read-only and never created). One per process (getFiller); that
// one is never destroyed. getDataUser, getServer and getAjustes may run on many threads at
// once: they share the one serialized SQLite connection, under a shared lock.
// Once inicializaDb has run, every lookup answers from the file that "brondel.db" names at
// that moment: when that is another file than the open connection's (replaced by a rename
// or a copy, deleted, created anew), or the lookup before met a database error, the
// connection is reopened first (holding the lock alone); a lookup that meets a database
// error reopens and tries once more.
// No database error leaves a lookup: each one answers true or false (or, for buscaUsuario,
// noDisponible).
class BrondelFiller : public IDataUserProvider, public IBuscadorUsuarios {
public:
  BrondelFiller();    // without database
  ~BrondelFiller();   // closes the database (only for providers other than getFiller's)
  BrondelFiller(const BrondelFiller&) = delete;
  BrondelFiller& operator=(const BrondelFiller&) = delete;

  static const int kPlazoConsultaMs = 3000;

  // Looks up user->name (read as at most 31 characters) in clients_brondel. true: id,
  // permisos and clave (the stored key) written into *user and the root directory into
  // rootPath (260 bytes); with several rows of that name the last one read wins. false when
  // unknown, when a stored clave (over 31 characters) or path_raid (over 259) does not fit,
  // on any database error or past the lookup's bound; then the record and rootPath are left
  // as they were.
  bool getDataUser(DataUser* user, char* rootPath) override;
  // The same lookup, with the stored key as stored: the password hash of column clave_hash
  // when the row has one (not NULL, not empty), else clave. A clave_hash that is no hash text
  // ("$pbkdf2-sha256$...") makes the user unknown, with a log line. encontrado, with the record and
  // the buffers written as above; desconocido when unknown or a value does not fit;
  // noDisponible without a database, when the file cannot be opened or read now, or when
  // the lookup did not end within its bound (setPlazoConsulta; a file locked elsewhere is
  // waited for until then); desconocido also when the file reads but holds no usable answer
  // (no table, a column missing, no database), with the error's log line.
  Busqueda buscaUsuario(DataUser* user, char* claveGuardada, char* rootPath) override;
  // The bound of one user lookup, from its start (kPlazoConsultaMs until set). Set before
  // lookups run.
  void setPlazoConsulta(int ms) { plazoMs_ = ms > 0 ? ms : 1; }
  // Listen address (128-byte buffer) and port from conf_brondel, last row wins. Without a
  // database: false, nothing written. No row, an ip over 127 characters or a database
  // error: false with ip "" and port -1.
  bool getServer(char* ip, int* puerto) override;
  // The settings of conf_brondel (last row wins) into *a, which keeps its values for columns
  // that are missing or NULL; a value below 1 is refused with a log line and the default
  // kept; a list of balancers with an entry that is no address literal is refused whole the
  // same way. false without a database or on a database error (a left as it was).
  bool getAjustes(AjustesServidor* a);
  // The libpq connection string of conf_brondel's optional column usuarios_pg (last row
  // wins) into *conexion: empty when the column is missing, NULL or empty (the users are
  // then this database's). false without a database, on a database error or with a value
  // over 4096 bytes (*conexion left as it was).
  bool getUsuariosPg(std::string* conexion);
  // Opens "brondel.db" of the working directory for this provider. false (and a log line)
  // when SQLite cannot share a connection between threads, when the file does not exist
  // (the provider stays without database until a file appears there) or when opening fails
  // (the provider keeps the unopened connection and every lookup tries again). Meant to run
  // once; a provider that already has a database is left as it is and gets false.
  bool inicializaDb();

  CppSQLite3DB* db;   // owned; null when the provider has no database

private:
  // Reopens when the file at the path is not the connection's, or after a database error.
  void actualiza();
  void reabre();   // under the exclusive lock
  bool abre();     // opens db on the file; a failure is logged when the one before was not
  // f() (1 found, 0 not, -1 an error a new connection may mend, -2 another database error)
  // under the shared lock; after a -1 once more on a reopened connection. Returns f()'s last.
  template <class F>
  int consulta(F f);
  // The lookup of both interfaces: the stored key into clave (lenClave bytes); with conHash
  // the one of clave_hash when the row has one. A clave that is no hash text must fit the
  // record's field (31 characters).
  Busqueda lee(DataUser* user, char* clave, std::size_t lenClave, bool conHash, char* rootPath);

  std::shared_mutex m_;
  bool vigila_;       // inicializaDb ran: follow the file at the path
  bool hayFichero_;   // the connection's file existed when it was opened
  std::uint64_t volumen_;
  std::uint64_t indice_;
  bool errorDb_;         // the last lookup met a database error
  bool abierto_;         // db's open succeeded (a failed one leaves a connection not to ask)
  bool falloApertura_;   // the latest open failed and was said
  int plazoMs_;          // bound of one user lookup
};

// The process-wide provider, created on the first call, which also starts its database
// (once, even when that fails). The first call must come from one thread before any other
// (the program entry does it on the main thread before listening).
BrondelFiller* getFiller();

#endif
