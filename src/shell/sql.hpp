// The SQL facility: the page's own connections for reads and single
// statements.
//
//   sql.load {db: "sqlite:<absolute path>"} -> the key of the opened database (the same text);
//     a path into the data directory other than pos.db is refused
//   sql.execute {db, query, values} -> [rowsAffected, lastInsertId]
//   sql.select {db, query, values} -> array of row objects keyed by column name
//   sql.close {db?} -> null; without db every database is closed
//
// One statement per call; values bind in order (null, boolean as 0/1,
// integer, real, text; arrays and objects as their JSON text). Column values
// come back as null, integer, real, text, or an array of byte values for a
// blob. Work runs on the worker pool, one statement at a time per database.
//
// The rule the facility keeps: a write the page was told succeeded is in
// the next pos.db.enc. So
// - every load and statement holds the shared side of DbLock's file fence:
//   none runs while re-encryption, restore or exit replaces or removes
//   pos.db. It does not take DbLock itself, so it runs beside a sale or an
//   open frontend transaction (the page reads beside its own transaction,
//   and sees what is committed); SQLite's locking orders their writes;
// - the facility's connections are kept connections of DbLock's fence:
//   re-encryption, restore and exit close them under the write side, and a
//   statement that finds its database closed fails ("Database <key> is
//   closed") instead of writing into a file that is gone; after exit no
//   database opens again;
// - its connections are confined as every connection the page reaches is
//   (common/page_sql.hpp): no ATTACH, DETACH or VACUUM, no extensions, no
//   fts3_tokenizer.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/db_lock.hpp"
#include "common/sqlite.hpp"
#include "shell/app.hpp"

namespace vpos::shell {

using SqlOpener = std::function<Result<SqliteDb>(const std::filesystem::path&)>;

// Where the page's databases may lie: where any page path may lead
// (common/page_path.hpp), and inside the protected directory (the
// application data directory) only the one database the page works on.
struct SqlFiles {
  std::filesystem::path protected_dir;
  std::filesystem::path database;  // pos.db
};

// open connects to a database file, given with every link resolved; it
// decides the connection's settings and whether a missing file may be
// created. lock is the process's DbLock.
Facility sql_facility(SqlOpener open, std::shared_ptr<DbLock> lock, SqlFiles files = {});

// The statement runner behind the facility, usable without a window.
Result<json> sql_select(sqlite3* db, const std::string& query, const json& values);
Result<json> sql_execute(sqlite3* db, const std::string& query, const json& values);

}  // namespace vpos::shell
