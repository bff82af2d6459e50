#include "BrondelFiller.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include <mutex>

#include "C_clave.h"
#include "C_log.h"
#include "Cb_file.h"
#include "Cdir_manager.h"
#include "cabecera_proxy.h"
#include "CppSQLite3.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include "copia_texto.h"
#include "protocolo.h"

namespace {

const char kTag[] = "BrondelFiller";
const char kFicheroDb[] = "brondel.db";
const char kSqlUsuario[] = "SELECT * FROM clients_brondel WHERE name = ?";
const char kSqlServidor[] = "SELECT * from conf_brondel";
const char kColumnaHash[] = "clave_hash";

void logErrorDb(const CppSQLite3Exception& e) {
  C_log::log(kTag, "Error al leer db: %s", e.mensaje());
}

// An error of SQLite itself (the file changed under the connection, a table gone) as
// opposed to one this layer finds (a column of another name): only the first kind may go
// away with a new connection.
bool deSqlite(const CppSQLite3Exception& e) { return e.codigo() < CPPSQLITE_ERROR; }

// The file is locked elsewhere, or the statement ran into its deadline: worth waiting for.
bool ocupada(const CppSQLite3Exception& e) {
  const int c = e.codigo() & 0xff;
  return c == SQLITE_BUSY || c == SQLITE_LOCKED || c == SQLITE_INTERRUPT;
}

// The file could not be opened or read now (its permissions, the disk, memory), as opposed
// to a file that reads and holds no usable table or is no database at all.
bool ilegible(int codigo) {
  switch (codigo & 0xff) {
    case SQLITE_PERM:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

// Text of an optional column; "" when the query has no such column or it holds NULL.
const char* textoOpcional(CppSQLite3Query& q, const char* columna) {
  try {
    q.columnIndex(columna);
  } catch (CppSQLite3Exception&) {
    return "";
  }
  return q.textColumn(columna);
}

// The list of balancers in its normal form (each entry normalizaDireccion'd, one space
// between them) into *normal; false when an entry is no address literal.
bool normalizaBalanceadores(const char* lista, std::string* normal) {
  std::string r;
  const std::string texto = lista;
  std::size_t i = 0;
  while (i < texto.size()) {
    std::size_t fin = texto.find_first_of(", \t\r\n", i);
    if (fin == std::string::npos) fin = texto.size();
    if (fin > i) {
      char d[CabeceraProxy::kLenDireccion];
      if (!normalizaDireccion(texto.substr(i, fin - i).c_str(), d, sizeof d)) return false;
      if (!r.empty()) r += ' ';
      r += d;
    }
    i = fin + 1;
  }
  *normal = r;
  return true;
}

void logLargo(const char* columna) {
  C_log::log(kTag, "Error valor demasiado largo en db: %s", columna);
}

// Results of one query on the connection.
const int kHecho = 1;        // went through and found what it looked for
const int kNada = 0;         // went through (or there is no database) and found nothing usable
const int kReintenta = -1;   // an error of SQLite itself, which a new connection may mend
const int kErrorDb = -2;     // an error that a new connection would meet again
const int kIlegible = -3;    // the file could not be opened or read now (a kReintenta too)
const int kOcupada = -4;     // locked elsewhere past the wait, or the lookup's deadline came

const int kPasoEsperaMs = 10;   // a locked file is tried again this often

// Runs the query abre() makes and hands each row to fila until fila returns false, then
// finishes it. kHecho when that went through. A lock held elsewhere or the deadline is
// kOcupada (not logged here); any other error of the database is logged, and is kIlegible
// or kReintenta when a new connection may mend it (deSqlite), kErrorDb otherwise.
template <class Abre, class Fila>
int leeFilas(Abre abre, Fila fila) {
  try {
    CppSQLite3Query q = abre();
    while (!q.atEnd()) {
      if (!fila(q)) break;
      q.stepRow();
    }
    q.finish();
  } catch (CppSQLite3Exception& e) {
    if (deSqlite(e) && ocupada(e)) return kOcupada;
    logErrorDb(e);
    if (!deSqlite(e)) return kErrorDb;
    return ilegible(e.codigo()) ? kIlegible : kReintenta;
  }
  return kHecho;
}

}   // namespace

BrondelFiller::BrondelFiller()
    : db(nullptr),
      vigila_(false),
      hayFichero_(false),
      volumen_(0),
      indice_(0),
      errorDb_(false),
      abierto_(false),
      falloApertura_(false),
      plazoMs_(kPlazoConsultaMs) {}

BrondelFiller::~BrondelFiller() { delete db; }

void BrondelFiller::reabre() {
  delete db;   // no query is running: they all hold the shared lock
  db = nullptr;
  abierto_ = false;
  errorDb_ = false;
  std::uint64_t v = 0;
  std::uint64_t i = 0;
  // The identity is taken before and after the open, so that a file swapped meanwhile is
  // seen at the next lookup instead of being taken for the one opened.
  for (int intento = 0; intento < 3; ++intento) {
    hayFichero_ = Cb_file::identidad(kFicheroDb, &v, &i);
    if (!hayFichero_) {
      delete db;
      db = nullptr;
      abierto_ = false;
      falloApertura_ = false;
      C_log::log(kTag, "Error no se encuentra archivo db: %s", kFicheroDb);
      return;
    }
    delete db;
    db = new CppSQLite3DB();
    errorDb_ = false;
    abierto_ = abre();
    std::uint64_t v2 = 0;
    std::uint64_t i2 = 0;
    if (Cb_file::identidad(kFicheroDb, &v2, &i2) && v2 == v && i2 == i) break;
  }
  volumen_ = v;
  indice_ = i;
  if (abierto_) C_log::log(kTag, "Base de datos reabierta: %s", kFicheroDb);
}

bool BrondelFiller::abre() {
  try {
    db->openDb(kFicheroDb);
  } catch (CppSQLite3Exception&) {
    // Said once while the file keeps failing; each lookup tries again.
    if (!falloApertura_) C_log::log(kTag, "Error al arbrir db: %s", kFicheroDb);
    falloApertura_ = true;
    errorDb_ = true;
    return false;
  }
  falloApertura_ = false;
  return true;
}

void BrondelFiller::actualiza() {
  if (!vigila_) return;
  std::uint64_t v = 0;
  std::uint64_t i = 0;
  bool hay = Cb_file::identidad(kFicheroDb, &v, &i);
  auto igual = [&] {
    if (!hay) return !hayFichero_ && !db;   // still no file, and nothing left open
    return !errorDb_ && hayFichero_ && v == volumen_ && i == indice_;
  };
  {
    std::shared_lock<std::shared_mutex> l(m_);
    if (igual()) return;
  }
  std::unique_lock<std::shared_mutex> l(m_);
  if (!igual()) reabre();
}

template <class F>
int BrondelFiller::consulta(F f) {
  bool reabierta = false;
  for (;;) {
    actualiza();
    int r;
    {
      std::shared_lock<std::shared_mutex> l(m_);
      r = f();
    }
    if (r == kOcupada) {
      // Waited for outside the connection, so that other lookups go on meanwhile; without
      // a deadline SQLite has already waited its busy time-out.
      const long long resta = CppSQLite3Plazo::resta();
      if (resta <= 0) {
        C_log::log(kTag, "Plazo agotado en consulta a db: %s", kFicheroDb);
        return r;
      }
      std::this_thread::sleep_for(
          std::chrono::milliseconds(resta < kPasoEsperaMs ? resta : kPasoEsperaMs));
      continue;
    }
    if ((r != kReintenta && r != kIlegible) || !vigila_) return r;
    std::unique_lock<std::shared_mutex> l(m_);
    if (reabierta) {
      errorDb_ = true;   // left for the next lookup to try again
      return r;
    }
    // A database error: the file may have been changed in place. Once more on a new
    // connection.
    reabre();
    reabierta = true;
  }
}

bool BrondelFiller::inicializaDb() {
  if (db) return false;
  if (!sqliteSerializado()) {
    C_log::log(kTag, "Error SQLite sin modo serializado");
    return false;
  }
  std::unique_lock<std::shared_mutex> l(m_);
  vigila_ = true;
  // Checked first because nothing here may create the file.
  std::error_code ec;
  if (!std::filesystem::exists(kFicheroDb, ec)) {
    C_log::log(kTag, "Error no se encuentra archivo db: %s", kFicheroDb);
    return false;
  }
  hayFichero_ = Cb_file::identidad(kFicheroDb, &volumen_, &indice_);
  db = new CppSQLite3DB();
  abierto_ = abre();
  return abierto_;
}

Busqueda BrondelFiller::lee(DataUser* user, char* clave, std::size_t lenClave, bool conHash,
                            char* rootPath) {
  char nombre[sizeof user->name];
  std::memcpy(nombre, user->name, sizeof nombre);
  nombre[sizeof nombre - 1] = '\0';

  // The row is read into locals and handed over only when the whole lookup succeeded.
  int id = 0;
  int permisos = 0;
  char guardada[kLenClaveGuardada];
  char raiz[kLenRoot];
  bool hayDb = true;
  CppSQLite3Plazo plazo(plazoMs_);
  int r = consulta([&]() -> int {
    hayDb = db != nullptr;
    if (!db) return kNada;
    if (!abierto_) return kIlegible;   // a connection that never opened: nothing to ask
    bool encontrado = false;
    const char* largo = nullptr;   // column whose value does not fit
    const char* malo = nullptr;    // column whose value is not of its kind
    auto fila = [&](CppSQLite3Query& q) {
      id = q.intColumn(q.columnIndex("id"), -1);
      permisos = q.intColumn(q.columnIndex("permisos"), 0);
      const char* hash = conHash ? textoOpcional(q, kColumnaHash) : "";
      if (*hash && !C_clave::esHash(hash)) {   // only a hash text may stand there
        malo = kColumnaHash;
        return false;
      }
      const char* columna = *hash ? kColumnaHash : "clave";
      const char* valor = *hash ? hash : q.textColumn("clave");
      // A key as given fits the record's field; only a hash text takes the longer room.
      const std::size_t cabe = C_clave::esHash(valor) ? lenClave : std::size_t{kLenTexto};
      if (!copiaSiCabe(guardada, cabe < lenClave ? cabe : lenClave, valor)) {
        largo = columna;
        return false;
      }
      if (!copiaSiCabe(raiz, sizeof raiz, q.textColumn("path_raid"))) {
        largo = "path_raid";
        return false;
      }
      encontrado = true;
      return true;
    };
    int leido = leeFilas([&] { return db->runQuery(kSqlUsuario, nombre); }, fila);
    if (leido != kHecho) return leido;
    if (largo) {
      logLargo(largo);
      return kNada;
    }
    if (malo) {
      C_log::log(kTag, "Valor no valido en db: %s", malo);
      return kNada;
    }
    return encontrado ? kHecho : kNada;
  });
  // A store that could not be read now may answer later; one that reads and holds no usable
  // answer (no table, a column missing, no database in the file) is a refusal like an
  // unknown user.
  if (!hayDb || r == kIlegible || r == kOcupada) return Busqueda::noDisponible;
  if (r != kHecho) return Busqueda::desconocido;
  user->id = id;
  user->permisos = permisos;
  std::memcpy(clave, guardada, std::strlen(guardada) + 1);
  std::memcpy(rootPath, raiz, std::strlen(raiz) + 1);
  return Busqueda::encontrado;
}

bool BrondelFiller::getDataUser(DataUser* user, char* rootPath) {
  if (!user || !rootPath) return false;
  return lee(user, user->clave, sizeof user->clave, false, rootPath) == Busqueda::encontrado;
}

Busqueda BrondelFiller::buscaUsuario(DataUser* user, char* claveGuardada, char* rootPath) {
  if (!user || !claveGuardada || !rootPath) return Busqueda::noDisponible;
  return lee(user, claveGuardada, kLenClaveGuardada, true, rootPath);
}

bool BrondelFiller::getServer(char* ip, int* puerto) {
  if (!ip || !puerto) return false;
  int port = -1;
  char direccion[kLenIpServer];
  bool hayDb = true;
  bool ok = kHecho == consulta([&]() -> int {
              hayDb = db != nullptr;
              if (!db) return kNada;
              if (!abierto_) return kErrorDb;   // a connection that never opened: nothing to ask
              bool encontrado = false;
              const char* largo = nullptr;
              auto fila = [&](CppSQLite3Query& q) {
                port = q.intColumn(q.columnIndex("port"), -1);
                if (!copiaSiCabe(direccion, sizeof direccion, q.textColumn("ip"))) {
                  largo = "ip";
                  return false;
                }
                encontrado = true;
                return true;
              };
              int r = leeFilas([&] { return db->runQuery(kSqlServidor); }, fila);
              if (r != kHecho) return r;
              if (largo) logLargo(largo);
              return encontrado && !largo ? kHecho : kNada;
            });
  if (!hayDb) return false;
  if (!ok) {
    // The entry listens on whatever it gets: leave it something defined that it can refuse.
    ip[0] = '\0';
    *puerto = -1;
    return false;
  }
  std::memcpy(ip, direccion, std::strlen(direccion) + 1);
  *puerto = port;
  return true;
}

namespace {

// An optional 0/1 column; antes when it is missing, NULL or holds another value (logged).
int binarioDe(CppSQLite3Query& q, const char* columna, int antes) {
  const int kNulo = -0x7fffffff;
  int e;
  try {
    e = q.intColumn(q.columnIndex(columna), kNulo);
  } catch (CppSQLite3Exception&) {
    return antes;
  }
  if (e == 0 || e == 1) return e;
  if (e != kNulo) C_log::log(kTag, "Valor no valido en db: %s", columna);
  return antes;
}

// conf_brondel.extensiones: 0 or 1; with no column, NULL or another value (told), antes.
int extensionesDe(CppSQLite3Query& q, int antes) {
  const int kNulo = -0x7fffffff;
  int e;
  try {
    e = q.intColumn(q.columnIndex("extensiones"), kNulo);
  } catch (CppSQLite3Exception&) {
    return antes;   // an optional column
  }
  if (e == 0 || e == 1) return e;
  if (e != kNulo) C_log::log(kTag, "Valor no valido en db: %s", "extensiones");
  return antes;
}

}   // namespace

bool BrondelFiller::getAjustes(AjustesServidor* a) {
  if (!a) return false;
  AjustesServidor leidos = *a;
  bool ok = kHecho == consulta([&]() -> int {
              if (!db) return kNada;
              if (!abierto_) return kErrorDb;   // a connection that never opened
              leidos = *a;
              struct Columna {
                const char* nombre;
                int* valor;
              };
              const Columna columnas[] = {{"max_conexiones", &leidos.maxConexiones},
                                          {"max_por_direccion", &leidos.maxPorDireccion},
                                          {"plazo_presentacion", &leidos.plazoPresentacion},
                                          {"usuarios_pg_conexiones", &leidos.usuariosPgConexiones},
                                          {"usuarios_pg_plazo", &leidos.usuariosPgPlazo},
                                          {"usuarios_plazo", &leidos.usuariosPlazo},
                                          {"prefijos_por_minuto", &leidos.prefijosPorMinuto},
                                          {"velocidad_minima", &leidos.velocidadMinima},
                                          {"ventana_velocidad", &leidos.ventanaVelocidad},
                                          {"memoria_descargas", &leidos.memoriaDescargas},
                                          {"resumenes_entradas", &leidos.resumenesEntradas},
                                          {"resumenes_memoria", &leidos.resumenesMemoria}};
              const int kNulo = -0x7fffffff;
              auto fila = [&](CppSQLite3Query& q) {
                for (const Columna& c : columnas) {
                  int indice;
                  try {
                    indice = q.columnIndex(c.nombre);
                  } catch (CppSQLite3Exception&) {
                    continue;   // an optional column: the default stays
                  }
                  int v = q.intColumn(indice, kNulo);
                  if (v == kNulo) continue;
                  if (v < 1) {
                    C_log::log(kTag, "Valor no valido en db: %s", c.nombre);
                    continue;
                  }
                  *c.valor = v;
                }
                leidos.extensiones = extensionesDe(q, leidos.extensiones);
                leidos.tlsCertificado = textoOpcional(q, "tls_certificado");
                leidos.tlsClave = textoOpcional(q, "tls_clave");
                leidos.tlsObligatorio = binarioDe(q, "tls_obligatorio", leidos.tlsObligatorio);
                const char kBalanceadores[] = "proxies_confiables";
                if (!normalizaBalanceadores(textoOpcional(q, kBalanceadores),
                                            &leidos.proxiesConfiables))
                  C_log::log(kTag, "Valor no valido en db: %s", kBalanceadores);
                return true;
              };
              return leeFilas([&] { return db->runQuery(kSqlServidor); }, fila);
            });
  if (ok) *a = leidos;
  return ok;
}

bool BrondelFiller::getUsuariosPg(std::string* conexion) {
  if (!conexion) return false;
  const std::size_t kLenMax = 4096;
  std::string leida;
  bool ok = kHecho == consulta([&]() -> int {
              if (!db) return kNada;
              if (!abierto_) return kErrorDb;   // a connection that never opened
              leida.clear();
              bool largo = false;
              auto fila = [&](CppSQLite3Query& q) {
                try {
                  q.columnIndex("usuarios_pg");
                } catch (CppSQLite3Exception&) {
                  return false;   // an optional column: the users stay in this database
                }
                leida = q.textColumn("usuarios_pg");
                if (leida.size() > kLenMax) {
                  largo = true;
                  return false;
                }
                return true;
              };
              int r = leeFilas([&] { return db->runQuery(kSqlServidor); }, fila);
              if (r != kHecho) return r;
              if (largo) {
                logLargo("usuarios_pg");
                return kNada;
              }
              return kHecho;
            });
  if (ok) *conexion = leida;
  return ok;
}

const int BrondelFiller::kPlazoConsultaMs;

BrondelFiller* getFiller() {
  // Created and started once, on the first call; a failed start is not retried.
  static BrondelFiller* const filler = [] {
    BrondelFiller* f = new BrondelFiller();
    if (!f->inicializaDb())
      C_log::log(kTag, "Error al inicializar db");
    else if (Cdir_manager::soloDelDueno(kFicheroDb, nullptr) == 0)
      C_log::log(kTag, "Base de datos legible por otros usuarios: %s", kFicheroDb);
    return f;
  }();
  return filler;
}
