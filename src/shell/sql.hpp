// The SQL facility: the page's own connections for reads and single
// statements.
//
//   sql.load {db: "sqlite:<absolute path>"} -> the key of the opened database (the same text)
//   sql.execute {db, query, values} -> [rowsAffected, lastInsertId]
//   sql.select {db, query, values} -> array of row objects keyed by column name
//   sql.close {db?} -> null; without db every database is closed
//
// One statement per call; values bind in order (null, boolean as 0/1,
// integer, real, text; arrays and objects as their JSON text). Column values
// come back as null, integer, real, text, or an array of byte values for a
// blob. Work runs on the worker pool, one statement at a time per database.
#pragma once

#include <filesystem>
#include <functional>

#include "common/sqlite.hpp"
#include "shell/app.hpp"

namespace vpos::shell {

using SqlOpener = std::function<Result<SqliteDb>(const std::filesystem::path&)>;

// open connects to a database file; it decides the connection's settings and
// whether a missing file may be created.
Facility sql_facility(SqlOpener open);

// The statement runner behind the facility, usable without a window.
Result<json> sql_select(sqlite3* db, const std::string& query, const json& values);
Result<json> sql_execute(sqlite3* db, const std::string& query, const json& values);

}  // namespace vpos::shell
