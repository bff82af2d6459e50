// SQL for the tests' own databases: a text as an SQL literal, and statements run on a
// SQLite file (created when missing). Header only; for tests that link SQLite.
#ifndef SQL_PRUEBA_H
#define SQL_PRUEBA_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

// s between single quotes, each quote inside doubled.
inline std::string texto(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("''") : std::string(1, c);
  return r + "'";
}

inline void sql(const std::string& db, const std::string& sentencias) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(c, sentencias.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << "\n" << sentencias;
  sqlite3_free(error);
  sqlite3_close(c);
}

#endif
