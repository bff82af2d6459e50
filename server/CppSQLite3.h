// Thin read-only layer over SQLite's C interface for the user provider. Every failure is
// raised as a CppSQLite3Exception (caught by value); no operation reports failure through its
// result, and no destructor raises.
#ifndef CPPSQLITE3_H
#define CPPSQLITE3_H

struct sqlite3;
struct sqlite3_stmt;

// Code of the errors that this layer finds itself (as opposed to SQLite's result codes).
const int CPPSQLITE_ERROR = 1000;

// true when the linked SQLite can share one connection between threads (serialized mode):
// the library was built thread-safe and a connection opened with SQLITE_OPEN_FULLMUTEX really
// gets its own mutex. The server must not start without it.
bool sqliteSerializado();

class CppSQLite3Exception {
public:
  // mensaje may be null (taken as ""). The text is built here: "NAME[code]: mensaje".
  CppSQLite3Exception(int codigo, const char* mensaje);
  CppSQLite3Exception(const CppSQLite3Exception& otra);   // own copy of the text
  CppSQLite3Exception& operator=(const CppSQLite3Exception& otra);
  virtual ~CppSQLite3Exception();

  int codigo() const { return codigo_; }
  // The whole text, e.g. "CPPSQLITE_ERROR[1000]: Database not open"; "" (never null) when
  // there was no memory to build it.
  const char* mensaje() const;

  // "SQLITE_OK" ... "SQLITE_RANGE", "SQLITE_ROW", "SQLITE_DONE", "CPPSQLITE_ERROR";
  // "UNKNOWN_ERROR" for anything else (26 to 99, negative and extended codes).
  static const char* nombreCodigo(int codigo);

private:
  int codigo_;
  char* mensaje_;   // sqlite3_mprintf; freed with sqlite3_free; may be null
};

// While one lives, the statements that its thread runs on any connection end by its deadline:
// a lock held elsewhere is not waited for at all (SQLITE_BUSY at once, for the caller to try
// again outside the connection, which other threads share), and a statement still running
// at the deadline is interrupted (SQLITE_INTERRUPT). Without one a statement waits for a lock
// up to the connection's busy time-out. One per thread at a time.
class CppSQLite3Plazo {
public:
  explicit CppSQLite3Plazo(int ms);   // from now
  ~CppSQLite3Plazo();
  CppSQLite3Plazo(const CppSQLite3Plazo&) = delete;
  CppSQLite3Plazo& operator=(const CppSQLite3Plazo&) = delete;
  // Milliseconds left to this thread's deadline (0 when past); -1 without one.
  static long long resta();
};

// Result cursor of one executed statement. Made only by CppSQLite3DB::runQuery, never
// copied; used by one thread. The connection must outlive it.
// Loop: while (!q.atEnd()) { ...columns...; q.stepRow(); }  q.finish();
class CppSQLite3Query {
public:
  virtual ~CppSQLite3Query();   // finishes the statement; drops any error of that

  CppSQLite3Query(const CppSQLite3Query&) = delete;
  CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;

  // Every operation below but finish raises "Null Virtual Machine pointer" (code 1000) once
  // the statement is finished.
  bool atEnd() const;   // true when there is no current row
  // Advances one row. A failing step finishes the statement and raises SQLite's error.
  void stepRow();
  // Finalizes the statement; raises SQLite's error when that reports one. Finishing a
  // finished query does nothing.
  void finish();
  // First result column whose name equals nombre byte for byte (letter case counts);
  // "Invalid field name requested" when there is none.
  int columnIndex(const char* nombre) const;
  // The column's value as a 32-bit integer (SQLite's conversion), porDefecto when NULL.
  // "Invalid field index requested" outside 0 .. numColumnas() - 1.
  int intColumn(int columna, int porDefecto) const;
  // The column's UTF-8 text, "" when NULL, never null. Valid until the next stepRow or
  // finish.
  const char* textColumn(const char* nombre) const;
  int numColumnas() const { return columnas_; }

private:
  friend class CppSQLite3DB;
  CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool alFinal);
  void compruebaVivo() const;
  void compruebaIndice(int columna) const;

  sqlite3* db_;          // not owned; for error texts
  sqlite3_stmt* stmt_;   // null when finished
  bool alFinal_;
  int columnas_;   // fixed at creation
  bool propia_;    // the query finalizes its statement (always, from runQuery)
};

// One connection to a database file, opened read-only. Queries may run on it from several
// threads at once, each with its own CppSQLite3Query.
class CppSQLite3DB {
public:
  static const int kBusyMs = 60000;   // how long a statement waits for a lock held elsewhere

  CppSQLite3DB();
  virtual ~CppSQLite3DB();   // closeDb, dropping any error

  CppSQLite3DB(const CppSQLite3DB&) = delete;
  CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;

  // Opens an existing file (UTF-8 name) read-only and serialized; SQLite never creates or
  // writes it. On failure raises SQLite's code and text, and keeps the handle that SQLite
  // returned, so later queries reach SQLite and raise its errors. On success sets the busy
  // time-out. A connection already held is closed first.
  void openDb(const char* fichero);
  // Closes the connection; "Unable to close database" (handle kept) while SQLite refuses,
  // e.g. with a query still running. Nothing without a connection.
  void closeDb();

  // Runs the first statement of sql (the rest of the text is ignored) and returns its
  // cursor on the first row or at end. "Database not open" without a connection; SQLite's
  // code and text when compiling or the first step fails.
  CppSQLite3Query runQuery(const char* sql);
  // Same, with parametro bound as text to the statement's first parameter (SQLite keeps its
  // own copy). A null parametro binds NULL.
  CppSQLite3Query runQuery(const char* sql, const char* parametro);

  int busyTimeout() const { return busyMs_; }

private:
  static int ocupada(void* db, int veces);   // the busy handler
  CppSQLite3Query ejecuta(const char* sql, const char* parametro, bool conParametro);

  sqlite3* db_;   // null when there is no connection
  int busyMs_;
};

#endif
