/*
 * Tests the CppSQLite3 layer by itself: the text of its exceptions, opening and closing, binding a
 * parameter and reading rows. The files are made with the plain SQLite API, because the layer
 * opens them for reading only. A CppSQLite3DB hands out a CppSQLite3Query through runQuery,
 * already placed on the first row if there is one; the caller reads its columns and calls stepRow
 * until atEnd. Failures arrive as CppSQLite3Exception, and errorDe turns them into text so that
 * one comparison covers code and message. A query that is still alive keeps its connection from
 * closing, so the order of their lifetimes matters.
 */
#include "CppSQLite3.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Creates (or extends) a database file with plain SQLite, outside the layer under test.
void creaDb(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  // Copied before sqlite3_free releases the text; the pointer is null when the script ran without
  // error.
  std::string texto = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << texto;
}

// The message of the exception that f raises, or "(nada)" when it raises none.
std::string errorDe(const std::function<void()>& f) {
  try {
    f();
  } catch (const CppSQLite3Exception& e) {
    // The message is copied into the returned string, because the exception is destroyed when the
    // handler ends. Exceptions of other types are not caught and make the test fail.
    return e.mensaje();
  }
  return "(nada)";
}

// The rows tell NULL apart from values that merely look empty: row 2 has NULL in a and b, and row
// 3 has an empty text and an empty blob. Column c has no type, so 2.5 is stored as a number.
const char kTabla[] =
    "CREATE TABLE t(a INTEGER, b TEXT, c);"
    "INSERT INTO t VALUES(1, 'uno', NULL);"
    "INSERT INTO t VALUES(NULL, NULL, 2.5);"
    "INSERT INTO t VALUES(-7, '', x'');";

class CppSQLite3Test : public ::testing::Test {
protected:
  // The file must be complete before openDb, which does not create one.
  void SetUp() override {
    path = dir.file("t.db");
    creaDb(path, kTabla);
    db.openDb(path.c_str());
  }
  TempDir dir;
  std::string path;
  // Declared last, so it is destroyed before the directory that holds its file.
  CppSQLite3DB db;
};

}   // namespace

// Names exist for 0 to 25, 100, 101 and the layer's own 1000; other codes give UNKNOWN_ERROR but
// keep their number. Extended codes are not reduced to their base: SQLITE_IOERR_READ is 266, whose
// low byte is 10, and still it is not reported as SQLITE_IOERR.
TEST(CppSQLite3ExceptionTest, MessageNamesTheCode) {
  struct Caso {
    int codigo;
    const char* nombre;
  };
  const Caso casos[] = {
      // clang-format off
      {0, "SQLITE_OK"},          {1, "SQLITE_ERROR"},     {2, "SQLITE_INTERNAL"},
      {3, "SQLITE_PERM"},        {4, "SQLITE_ABORT"},     {5, "SQLITE_BUSY"},
      {6, "SQLITE_LOCKED"},      {7, "SQLITE_NOMEM"},     {8, "SQLITE_READONLY"},
      {9, "SQLITE_INTERRUPT"},   {10, "SQLITE_IOERR"},    {11, "SQLITE_CORRUPT"},
      {12, "SQLITE_NOTFOUND"},   {13, "SQLITE_FULL"},     {14, "SQLITE_CANTOPEN"},
      {15, "SQLITE_PROTOCOL"},   {16, "SQLITE_EMPTY"},    {17, "SQLITE_SCHEMA"},
      {18, "SQLITE_TOOBIG"},     {19, "SQLITE_CONSTRAINT"}, {20, "SQLITE_MISMATCH"},
      {21, "SQLITE_MISUSE"},     {22, "SQLITE_NOLFS"},    {23, "SQLITE_AUTH"},
      {24, "SQLITE_FORMAT"},     {25, "SQLITE_RANGE"},    {26, "UNKNOWN_ERROR"},
      {27, "UNKNOWN_ERROR"},     {99, "UNKNOWN_ERROR"},   {100, "SQLITE_ROW"},
      {101, "SQLITE_DONE"},      {1000, "CPPSQLITE_ERROR"}, {-1, "UNKNOWN_ERROR"},
      {SQLITE_IOERR_READ, "UNKNOWN_ERROR"}, {SQLITE_BUSY_RECOVERY, "UNKNOWN_ERROR"},
      {SQLITE_CONSTRAINT_UNIQUE, "UNKNOWN_ERROR"},
      // clang-format on
  };
  for (const Caso& c : casos) {
    CppSQLite3Exception e(c.codigo, "algo fallo");
    EXPECT_EQ(e.codigo(), c.codigo);
    EXPECT_EQ(std::string(e.mensaje()),
              std::string(c.nombre) + "[" + std::to_string(c.codigo) + "]: algo fallo")
        << c.codigo;
  }
  EXPECT_STREQ(CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field name requested").mensaje(),
               "CPPSQLITE_ERROR[1000]: Invalid field name requested");
  // A null text counts as empty, and the name, code and colon stay in place.
  EXPECT_STREQ(CppSQLite3Exception(5, nullptr).mensaje(), "SQLITE_BUSY[5]: ");
}

TEST(CppSQLite3ExceptionTest, CopiesOwnTheirText) {
  CppSQLite3Exception* original = new CppSQLite3Exception(11, "roto");
  CppSQLite3Exception copia(*original);
  CppSQLite3Exception asignada(0, "x");
  asignada = *original;
  // Destroyed before the copies are read, so a copy that shared the text of the original would now
  // point to freed memory.
  delete original;
  EXPECT_STREQ(copia.mensaje(), "SQLITE_CORRUPT[11]: roto");
  EXPECT_EQ(copia.codigo(), 11);
  EXPECT_STREQ(asignada.mensaje(), "SQLITE_CORRUPT[11]: roto");
  // Makes the next line an assignment to itself, where freeing the old text before copying would
  // lose it.
  CppSQLite3Exception& misma = asignada;
  asignada = misma;
  EXPECT_STREQ(asignada.mensaje(), "SQLITE_CORRUPT[11]: roto");
}

// Without any open, the layer answers with its own code 1000 and does not call on SQLite for the
// message. Closing in that state is allowed and does nothing visible.
TEST(CppSQLite3DBTest, NeverOpenedRefusesQueries) {
  CppSQLite3DB db;
  EXPECT_EQ(db.busyTimeout(), 60000);
  try {
    db.runQuery("SELECT 1");
    // Reached only if runQuery returns normally.
    FAIL() << "no exception";
  } catch (const CppSQLite3Exception& e) {
    EXPECT_EQ(e.codigo(), CPPSQLITE_ERROR);
    EXPECT_STREQ(e.mensaje(), "CPPSQLITE_ERROR[1000]: Database not open");
  }
  EXPECT_EQ(errorDe([&] { db.runQuery("SELECT ?", "x"); }),
            "CPPSQLITE_ERROR[1000]: Database not open");
  EXPECT_EQ(errorDe([&] { db.closeDb(); }), "(nada)");
}

TEST(CppSQLite3DBTest, OpenNeitherCreatesNorWrites) {
  TempDir dir;
  CppSQLite3DB db;
  std::string falta = dir.file("falta.db");
  EXPECT_EQ(errorDe([&] { db.openDb(falta.c_str()); }),
            "SQLITE_CANTOPEN[14]: unable to open database file");
  EXPECT_FALSE(existeFichero(falta));
  // The failed connection is kept; SQLite itself answers the next query.
  std::string tras = errorDe([&] { db.runQuery("SELECT 1"); });
  // With position 0, rfind can match only at the start, so this tests the prefix. It also rules
  // out the layer's own message, which begins with CPPSQLITE_ and would mean that the connection
  // had been dropped.
  EXPECT_EQ(tras.rfind("SQLITE_", 0), 0u) << tras;

  std::string path = dir.file("t.db");
  creaDb(path, kTabla);
  std::string antes = leeFichero(path);
  // Opens again on the same object, with no closeDb after the failed attempt.
  db.openDb(path.c_str());
  EXPECT_EQ(errorDe([&] { db.runQuery("INSERT INTO t VALUES(2, 'dos', NULL)"); }),
            "SQLITE_READONLY[8]: attempt to write a readonly database");
  EXPECT_EQ(errorDe([&] { db.runQuery("CREATE TABLE u(x)"); }),
            "SQLITE_READONLY[8]: attempt to write a readonly database");
  db.closeDb();
  EXPECT_EQ(leeFichero(path), antes);
}

// The open raises nothing because SQLite first reads the header when a query needs it. Code 26 has
// no name in the table above, hence UNKNOWN_ERROR with the text from SQLite.
TEST(CppSQLite3DBTest, ForeignFileRaisesOnQuery) {
  TempDir dir;
  std::string path = dir.file("basura.db");
  std::string basura = bytesAzar(4096, 7);
  escribeFichero(path, basura);
  CppSQLite3DB db;
  db.openDb(path.c_str());
  EXPECT_EQ(errorDe([&] { db.runQuery("SELECT * FROM t"); }),
            "UNKNOWN_ERROR[26]: file is not a database");
  db.closeDb();
  EXPECT_EQ(leeFichero(path), basura);
}

TEST(CppSQLite3DBTest, AQueryOnAConnectionThatNeverOpenedCarriesTheTextOfItsOwnCode) {
  // A directory in the database's place: the open fails, and the kept handle still holds
  // the open's error when the query is refused for misuse.
  TempDir dir;
  std::string path = dir.file("d.db");
  std::filesystem::create_directory(path);
  CppSQLite3DB db;
  std::string abre = errorDe([&] { db.openDb(path.c_str()); });
  EXPECT_EQ(abre.rfind("SQLITE_", 0), 0u) << abre;
  std::string tras = errorDe([&] { db.runQuery("SELECT 1"); });
  // Which code SQLite gives here is left open. If it is misuse, the text has to be the one for
  // misuse, and in no case may the message of another error appear behind the code.
  if (tras.rfind("SQLITE_MISUSE[21]", 0) == 0) {
    EXPECT_EQ(tras, "SQLITE_MISUSE[21]: bad parameter or other API misuse");
  }
  EXPECT_EQ(tras.find("disk I/O error"), std::string::npos) << tras;
}

// In serialized mode SQLite guards a connection with its own locks, so several threads may use the
// same one.
TEST(CppSQLite3DBTest, IsSerialized) { EXPECT_TRUE(sqliteSerializado()); }

TEST_F(CppSQLite3Test, ReadsRowsInOrder) {
  struct Fila {
    int a;
    std::string b;
    std::string c;
  };
  std::vector<Fila> filas;
  CppSQLite3Query q = db.runQuery("SELECT a, b, c FROM t ORDER BY rowid");
  EXPECT_EQ(q.numColumnas(), 3);
  while (!q.atEnd()) {
    const char* b = q.textColumn("b");
    const char* c = q.textColumn("c");
    // A NULL column must still give a valid pointer, since building a std::string from a null one
    // is undefined.
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    // Copies both texts before stepRow, because SQLite keeps column text only until the next step.
    filas.push_back({q.intColumn(q.columnIndex("a"), -1), b, c});
    q.stepRow();
  }
  q.finish();
  ASSERT_EQ(filas.size(), 3u);
  EXPECT_EQ(filas[0].a, 1);
  EXPECT_EQ(filas[0].b, "uno");
  EXPECT_EQ(filas[0].c, "");   // NULL
  EXPECT_EQ(filas[1].a, -1);   // NULL gives the default
  EXPECT_EQ(filas[1].b, "");   // NULL
  EXPECT_EQ(filas[1].c, "2.5");
  EXPECT_EQ(filas[2].a, -7);
  EXPECT_EQ(filas[2].b, "");
  EXPECT_EQ(filas[2].c, "");   // empty blob
}

TEST_F(CppSQLite3Test, NoRowStartsAtEnd) {
  CppSQLite3Query q = db.runQuery("SELECT * FROM t WHERE a = 42");
  EXPECT_TRUE(q.atEnd());
  // The columns come from the compiled statement, so their number is known even without a row.
  EXPECT_EQ(q.numColumnas(), 3);
}

// The value is compared as data and never becomes part of the SQL. The empty text finds one row
// and not two, because comparing NULL with it is not true in SQL.
TEST_F(CppSQLite3Test, BindsTheParameterAsText) {
  struct Caso {
    const char* valor;
    int filas;
  };
  const Caso casos[] = {
      {"uno", 1}, {"UNO", 0}, {"uno' OR 1=1 --", 0}, {"' OR '1'='1", 0}, {"", 1}, {"x;y", 0},
  };
  for (const Caso& c : casos) {
    CppSQLite3Query q = db.runQuery("SELECT * FROM t WHERE b = ?", c.valor);
    int n = 0;
    for (; !q.atEnd(); q.stepRow()) ++n;
    EXPECT_EQ(n, c.filas) << c.valor;
  }
  // A null pointer is bound as SQL NULL and not as an empty text, so IS NULL gives 1.
  CppSQLite3Query nulo = db.runQuery("SELECT ? IS NULL AS n", nullptr);
  EXPECT_EQ(nulo.intColumn(0, -1), 1);
  // The statement has no placeholder, so SQLite refuses to bind parameter 1.
  EXPECT_EQ(errorDe([&] { db.runQuery("SELECT 1", "x"); }),
            "SQLITE_RANGE[25]: column index out of range");
}

TEST_F(CppSQLite3Test, OnlyTheFirstStatementRuns) {
  CppSQLite3Query q = db.runQuery("SELECT 1 AS x; SELECT 2 AS y, 3 AS z");
  // The second statement would give two columns, so a count of 1 shows which one ran.
  EXPECT_EQ(q.numColumnas(), 1);
  EXPECT_EQ(q.intColumn(q.columnIndex("x"), 0), 1);
  q.stepRow();
  EXPECT_TRUE(q.atEnd());
  // Whatever follows the first statement is not even compiled.
  CppSQLite3Query r = db.runQuery("SELECT b FROM t WHERE a = 1; this is no SQL at all");
  EXPECT_STREQ(r.textColumn("b"), "uno");
}

TEST_F(CppSQLite3Test, SqliteErrorsCarryCodeAndText) {
  EXPECT_EQ(errorDe([&] { db.runQuery("SELECT * FROM nada"); }),
            "SQLITE_ERROR[1]: no such table: nada");
  EXPECT_EQ(errorDe([&] { db.runQuery("SELEC 1"); }),
            "SQLITE_ERROR[1]: near \"SELEC\": syntax error");
  // The expression is the smallest 64-bit integer, whose absolute value does not fit. The
  // statement compiles and fails when it runs, and the error still comes out of runQuery because
  // that call takes the first step itself.
  EXPECT_EQ(errorDe([&] { db.runQuery("SELECT abs(-9223372036854775807 - 1)"); }),
            "SQLITE_ERROR[1]: integer overflow");
  // A comment alone compiles without error but yields no statement, so the layer raises its own
  // error.
  EXPECT_EQ(errorDe([&] { db.runQuery("  -- nothing\n"); }),
            "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
}

TEST_F(CppSQLite3Test, FailedStepFinishesTheQuery) {
  // The first row gives 1 and the second overflows, which puts the failure in stepRow after
  // runQuery has succeeded.
  CppSQLite3Query q = db.runQuery(
      "SELECT CASE WHEN rowid = 2 THEN abs(-9223372036854775807 - 1) ELSE a END AS v "
      "FROM t ORDER BY rowid");
  EXPECT_EQ(q.intColumn(0, 0), 1);
  EXPECT_EQ(errorDe([&] { q.stepRow(); }), "SQLITE_ERROR[1]: integer overflow");
  // The failed step has already released the statement, so further use is refused, while finish
  // may still be called.
  EXPECT_EQ(errorDe([&] { q.atEnd(); }), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
  EXPECT_EQ(errorDe([&] { q.finish(); }), "(nada)");
  // No statement is left behind, so the connection closes.
  EXPECT_EQ(errorDe([&] { db.closeDb(); }), "(nada)");
}

TEST_F(CppSQLite3Test, MisuseIsRaisedWithItsText) {
  const std::string nombre = "CPPSQLITE_ERROR[1000]: Invalid field name requested";
  const std::string indice = "CPPSQLITE_ERROR[1000]: Invalid field index requested";
  const std::string vm = "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer";
  CppSQLite3Query q = db.runQuery("SELECT a, b, c FROM t ORDER BY rowid");
  struct Caso {
    const char* que;
    std::function<void()> f;
    std::string error;
  };
  // The functions hold q by reference and run in the loop below, when it still stands on its first
  // row. With three columns the valid indexes are 0 to 2; index 2 is NULL there and gives the
  // default without an error.
  const std::vector<Caso> casos = {
      // clang-format off
      {"other case", [&] { q.columnIndex("A"); }, nombre},
      {"unknown", [&] { q.columnIndex("d"); }, nombre},
      {"null name", [&] { q.columnIndex(nullptr); }, nombre},
      {"text other case", [&] { q.textColumn("B"); }, nombre},
      {"index -1", [&] { q.intColumn(-1, 0); }, indice},
      {"index count", [&] { q.intColumn(3, 0); }, indice},
      {"last index", [&] { q.intColumn(2, 0); }, "(nada)"},
      // clang-format on
  };
  for (const Caso& c : casos) EXPECT_EQ(errorDe(c.f), c.error) << c.que;

  CppSQLite3Query vacia = db.runQuery("SELECT 1 WHERE 0");
  EXPECT_TRUE(vacia.atEnd());
  // A statement with no result columns, which makes any name unknown.
  CppSQLite3Query sinColumnas = db.runQuery("PRAGMA foreign_keys = 0");
  EXPECT_EQ(sinColumnas.numColumnas(), 0);
  EXPECT_EQ(errorDe([&] { sinColumnas.columnIndex("x"); }), nombre);

  q.finish();
  // The same calls after finish: the missing statement is reported before the name or index is
  // looked at. Only a repeated finish is accepted.
  const std::vector<Caso> terminada = {
      // clang-format off
      {"atEnd", [&] { q.atEnd(); }, vm},
      {"stepRow", [&] { q.stepRow(); }, vm},
      {"columnIndex", [&] { q.columnIndex("a"); }, vm},
      {"intColumn", [&] { q.intColumn(0, 0); }, vm},
      {"textColumn", [&] { q.textColumn("b"); }, vm},
      {"finish again", [&] { q.finish(); }, "(nada)"},
      // clang-format on
  };
  for (const Caso& c : terminada) EXPECT_EQ(errorDe(c.f), c.error) << c.que;
}

// The inner braces set the lifetime of the query. While it lives, closeDb raises an error and
// leaves the connection usable; once its destructor has released the statement, the same call
// succeeds.
TEST_F(CppSQLite3Test, CloseWaitsForRunningQueries) {
  {
    CppSQLite3Query q = db.runQuery("SELECT a FROM t ORDER BY rowid");
    EXPECT_EQ(errorDe([&] { db.closeDb(); }), "CPPSQLITE_ERROR[1000]: Unable to close database");
    // The connection is still there for the query.
    q.stepRow();
    EXPECT_EQ(q.intColumn(0, 99), 99);   // second row: NULL
  }
  EXPECT_EQ(errorDe([&] { db.closeDb(); }), "(nada)");
  // After a close the object behaves as one that was never opened.
  EXPECT_EQ(errorDe([&] { db.runQuery("SELECT 1"); }), "CPPSQLITE_ERROR[1000]: Database not open");
}
