// What the native benchmarks share about databases: stopping on a failed
// step, opening a database as the programs keep it, and padding one to a size.
//
// A benchmark only reports: a failed step prints "what: why" on standard
// error and ends the program with status 1, so a broken build never prints a
// figure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace vpos::bench {

inline void must(const Result<>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// A database file opened as the programs run it: WAL, durable commits
// (synchronous FULL), foreign keys on, a 5 s wait on a busy database.
inline SqliteDb open_bench_db(const std::filesystem::path& path) {
  auto db = must(sqlite_open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
  sqlite3_busy_timeout(db.get(), 5000);
  must(sqlite_exec(db.get(), "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL"),
       "pragmas");
  return db;
}

// Adds count rows of blob_bytes random bytes each to a new table, in one
// transaction: the bulk of a database of a given size.
inline Result<> fill_with_random_blobs(sqlite3* db, const std::string& table, long count, long blob_bytes) {
  return sqlite_exec(db, "CREATE TABLE " + table +
                             "(id INTEGER PRIMARY KEY, data BLOB); BEGIN;"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(count) + ") INSERT INTO " + table + "(data) SELECT randomblob(" +
                             std::to_string(blob_bytes) + ") FROM n; COMMIT;");
}

}  // namespace vpos::bench
