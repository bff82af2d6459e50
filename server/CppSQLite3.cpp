#include "CppSQLite3.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

const char kNoAbierta[] = "Database not open";
const char kSinVm[] = "Null Virtual Machine pointer";
const char kIndiceMalo[] = "Invalid field index requested";
const char kNombreMalo[] = "Invalid field name requested";
const char kNoCierra[] = "Unable to close database";

// SQLite's text for the error rc: the connection's own message when it is about rc (it
// names the table or the column), otherwise the standard text of the code, so that a code
// never comes with the text of an earlier, other error.
const char* textoError(sqlite3* db, int rc) {
  if (db && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// Holds the connection's own mutex. SQLite's error text lives in the connection and is
// replaced by the next failing call of any thread, so a failing call and the copy of its
// text are done under this lock. The mutex is recursive; null (no lock) when the connection
// is not serialized.
class Candado {
public:
  explicit Candado(sqlite3* db) : m_(db ? sqlite3_db_mutex(db) : nullptr) {
    sqlite3_mutex_enter(m_);
  }
  ~Candado() { sqlite3_mutex_leave(m_); }
  Candado(const Candado&) = delete;
  Candado& operator=(const Candado&) = delete;

private:
  sqlite3_mutex* m_;
};

const int kPasoEsperaMs = 10;           // a lock held elsewhere is looked at this often
const int kInstruccionesPlazo = 1000;   // a running statement looks at its deadline this often

long long ahoraMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

thread_local long long plazoHilo = -1;   // this thread's deadline (ahoraMs); -1: none

// The progress handler: non-zero interrupts the statement.
int pasado(void*) { return plazoHilo >= 0 && ahoraMs() >= plazoHilo; }

}   // namespace

CppSQLite3Plazo::CppSQLite3Plazo(int ms) { plazoHilo = ahoraMs() + (ms > 0 ? ms : 0); }

CppSQLite3Plazo::~CppSQLite3Plazo() { plazoHilo = -1; }

long long CppSQLite3Plazo::resta() {
  if (plazoHilo < 0) return -1;
  long long r = plazoHilo - ahoraMs();
  return r > 0 ? r : 0;
}

int CppSQLite3DB::ocupada(void* db, int veces) {
  // Under a deadline the wait is the caller's, outside the connection's mutex.
  if (plazoHilo >= 0) return 0;
  thread_local long long desde = 0;
  const long long ahora = ahoraMs();
  if (veces == 0) desde = ahora;
  const long long resta = desde + static_cast<CppSQLite3DB*>(db)->busyMs_ - ahora;
  if (resta <= 0) return 0;
  std::this_thread::sleep_for(
      std::chrono::milliseconds(resta < kPasoEsperaMs ? resta : kPasoEsperaMs));
  return 1;
}

bool sqliteSerializado() {
  if (sqlite3_threadsafe() == 0) return false;
  // A multi-thread build is serialized per connection through SQLITE_OPEN_FULLMUTEX, unless
  // the process switched SQLite to single-thread at start-up; a connection then has no mutex.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      ":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  bool ok = rc == SQLITE_OK && sqlite3_db_mutex(db) != nullptr;
  sqlite3_close(db);
  return ok;
}

// ---- CppSQLite3Exception ----

CppSQLite3Exception::CppSQLite3Exception(int codigo, const char* mensaje)
    : codigo_(codigo),
      mensaje_(
          sqlite3_mprintf("%s[%d]: %s", nombreCodigo(codigo), codigo, mensaje ? mensaje : "")) {}

CppSQLite3Exception::CppSQLite3Exception(const CppSQLite3Exception& otra)
    : codigo_(otra.codigo_),
      mensaje_(otra.mensaje_ ? sqlite3_mprintf("%s", otra.mensaje_) : nullptr) {}

CppSQLite3Exception& CppSQLite3Exception::operator=(const CppSQLite3Exception& otra) {
  if (this != &otra) {
    char* copia = otra.mensaje_ ? sqlite3_mprintf("%s", otra.mensaje_) : nullptr;
    sqlite3_free(mensaje_);
    mensaje_ = copia;
    codigo_ = otra.codigo_;
  }
  return *this;
}

CppSQLite3Exception::~CppSQLite3Exception() {
  if (mensaje_) sqlite3_free(mensaje_);
}

const char* CppSQLite3Exception::mensaje() const { return mensaje_ ? mensaje_ : ""; }

const char* CppSQLite3Exception::nombreCodigo(int codigo) {
  static const char* const kNombres[] = {
      "SQLITE_OK",       "SQLITE_ERROR",     "SQLITE_INTERNAL", "SQLITE_PERM",
      "SQLITE_ABORT",    "SQLITE_BUSY",      "SQLITE_LOCKED",   "SQLITE_NOMEM",
      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",    "SQLITE_CORRUPT",
      "SQLITE_NOTFOUND", "SQLITE_FULL",      "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
      "SQLITE_EMPTY",    "SQLITE_SCHEMA",    "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS",    "SQLITE_AUTH",
      "SQLITE_FORMAT",   "SQLITE_RANGE",
  };
  const int n = static_cast<int>(sizeof kNombres / sizeof kNombres[0]);
  if (codigo >= 0 && codigo < n) return kNombres[codigo];
  switch (codigo) {
    case 100:
      return "SQLITE_ROW";
    case 101:
      return "SQLITE_DONE";
    case CPPSQLITE_ERROR:
      return "CPPSQLITE_ERROR";
    default:
      return "UNKNOWN_ERROR";
  }
}

// ---- CppSQLite3DB ----

CppSQLite3DB::CppSQLite3DB() : db_(nullptr), busyMs_(kBusyMs) {}

CppSQLite3DB::~CppSQLite3DB() {
  try {
    closeDb();
  } catch (CppSQLite3Exception&) {
    // SQLite keeps the connection; nothing more can be done here.
  }
}

void CppSQLite3DB::openDb(const char* fichero) {
  closeDb();
  // Read-only: this program never writes its database, and a damaged or foreign file must
  // stay exactly as it is. SQLite does not create a missing file either.
  int rc = sqlite3_open_v2(fichero ? fichero : "", &db_,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // db_ stays as SQLite returned it (null only when memory ran out).
    throw CppSQLite3Exception(rc, textoError(db_, rc));
  }
  sqlite3_busy_handler(db_, ocupada, this);
  sqlite3_progress_handler(db_, kInstruccionesPlazo, pasado, nullptr);
}

void CppSQLite3DB::closeDb() {
  if (!db_) return;
  if (sqlite3_close(db_) != SQLITE_OK) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNoCierra);
  db_ = nullptr;
}

CppSQLite3Query CppSQLite3DB::runQuery(const char* sql) { return ejecuta(sql, nullptr, false); }

CppSQLite3Query CppSQLite3DB::runQuery(const char* sql, const char* parametro) {
  return ejecuta(sql, parametro, true);
}

CppSQLite3Query CppSQLite3DB::ejecuta(const char* sql, const char* parametro, bool conParametro) {
  if (!db_) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNoAbierta);
  Candado candado(db_);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, textoError(db_, rc));
  // A text of blanks or comments compiles to no statement at all.
  if (!stmt) throw CppSQLite3Exception(CPPSQLITE_ERROR, kSinVm);
  if (conParametro) {
    rc = sqlite3_bind_text(stmt, 1, parametro, -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
      CppSQLite3Exception e(rc, textoError(db_, rc));
      sqlite3_finalize(stmt);
      throw e;
    }
  }
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    int fin = sqlite3_finalize(stmt);
    const int codigo = fin != SQLITE_OK ? fin : rc;
    throw CppSQLite3Exception(codigo, textoError(db_, codigo));
  }
  return CppSQLite3Query(db_, stmt, rc == SQLITE_DONE);
}

// ---- CppSQLite3Query ----

CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool alFinal)
    : db_(db),
      stmt_(stmt),
      alFinal_(alFinal),
      columnas_(sqlite3_column_count(stmt)),
      propia_(true) {}

CppSQLite3Query::~CppSQLite3Query() {
  try {
    finish();
  } catch (CppSQLite3Exception&) {
    // The statement is gone either way; its error has no one to go to.
  }
}

void CppSQLite3Query::compruebaVivo() const {
  if (!stmt_) throw CppSQLite3Exception(CPPSQLITE_ERROR, kSinVm);
}

void CppSQLite3Query::compruebaIndice(int columna) const {
  if (columna < 0 || columna > columnas_ - 1)
    throw CppSQLite3Exception(CPPSQLITE_ERROR, kIndiceMalo);
}

bool CppSQLite3Query::atEnd() const {
  compruebaVivo();
  return alFinal_;
}

void CppSQLite3Query::stepRow() {
  compruebaVivo();
  Candado candado(db_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) {
    alFinal_ = true;
  } else if (rc != SQLITE_ROW) {
    int fin = sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    const int codigo = fin != SQLITE_OK ? fin : rc;
    throw CppSQLite3Exception(codigo, textoError(db_, codigo));
  }
}

void CppSQLite3Query::finish() {
  if (!stmt_ || !propia_) return;
  Candado candado(db_);
  int rc = sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, textoError(db_, rc));
}

int CppSQLite3Query::columnIndex(const char* nombre) const {
  compruebaVivo();
  if (!nombre || columnas_ == 0) throw CppSQLite3Exception(CPPSQLITE_ERROR, kNombreMalo);
  for (int i = 0; i < columnas_; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && std::strcmp(c, nombre) == 0) return i;
  }
  throw CppSQLite3Exception(CPPSQLITE_ERROR, kNombreMalo);
}

int CppSQLite3Query::intColumn(int columna, int porDefecto) const {
  compruebaVivo();
  compruebaIndice(columna);
  if (sqlite3_column_type(stmt_, columna) == SQLITE_NULL) return porDefecto;
  return sqlite3_column_int(stmt_, columna);
}

const char* CppSQLite3Query::textColumn(const char* nombre) const {
  int columna = columnIndex(nombre);
  compruebaVivo();
  compruebaIndice(columna);
  if (sqlite3_column_type(stmt_, columna) == SQLITE_NULL) return "";
  const unsigned char* t = sqlite3_column_text(stmt_, columna);
  if (t) return reinterpret_cast<const char*>(t);
  // No text for a value that is not NULL: an empty blob, or SQLite ran out of memory
  // converting it. The second must not pass for an empty text.
  if (sqlite3_column_type(stmt_, columna) == SQLITE_BLOB &&
      sqlite3_column_bytes(stmt_, columna) == 0)
    return "";
  throw CppSQLite3Exception(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
}
