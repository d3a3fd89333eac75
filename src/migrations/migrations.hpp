// The shop database's schema: the ordered, numbered migrations both programs
// apply, and the runner that applies them.
//
// The migrations live as src/migrations/NNNN_name.sql (first line "-- " and
// the description, then the SQL) and are compiled in at build time; the
// JavaScript tests execute the same files in file-name order.
//
// Contract of run_migrations:
//  - creates the bookkeeping table _migrations when it is missing
//    (version INTEGER PRIMARY KEY, description, applied_at);
//  - applies, in list order, every migration whose version is not recorded
//    there. Membership alone decides: a missing version is applied even when
//    higher ones are recorded, and recorded versions the list does not know
//    are ignored;
//  - each migration runs in its own deferred transaction together with the
//    row that records it, so it is applied whole or not at all;
//  - the first failure ends the run; migrations committed before it stay.
//    Failure texts: "Create migrations table: ", "Read migrations: ",
//    "Migration vN begin: ", "Migration vN: " (a statement of its SQL),
//    "Record migration vN: ", "Migration vN commit: ", each followed by
//    SQLite's error text;
//  - it takes no application lock and opens no transaction of its own
//    besides the per-migration ones: call it on a connection that is not in a
//    transaction, with foreign keys on, before other writers start.
// On success it returns how many migrations it applied (0 when the database
// was already current).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vpos {

struct Migration {
  int64_t version;
  std::string_view description;
  std::string_view sql;  // one or more statements separated by ";"
};

// The embedded list, ordered by version, 1 to the latest without gaps.
std::span<const Migration> schema_migrations();

Result<int> run_migrations(sqlite3* db);
// The same runner over another list (restore tooling and tests).
Result<int> run_migrations(sqlite3* db, std::span<const Migration> migrations);

// Cuts SQL text into single statements at ";". A CREATE TRIGGER stays whole up
// to its closing END, whatever its body holds; ";" inside quotes or comments
// does not cut, a CASE ... END inside a trigger body does not close it, and
// pieces holding only white space or comments yield nothing. Each statement is
// trimmed and carries no final ";".
std::vector<std::string> split_sql_statements(std::string_view sql);

// products_fts indexes products by their implicit rowid, which VACUUM may
// renumber. Whoever runs VACUUM on a database (or opens a copy made by
// VACUUM INTO) calls this afterwards, on that database, to rebuild the
// full-text index from the products table.
Result<> rebuild_fts_after_vacuum(sqlite3* db);

}  // namespace vpos
