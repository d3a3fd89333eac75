#include "db_crypto/connect.hpp"

namespace vpos {

Result<SqliteDb> sqlite_connect(const std::filesystem::path& path, bool wal) {
  auto db = sqlite_open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX);
  if (!db) return db;
  sqlite3_busy_timeout(db->get(), 5000);
  if (auto r = sqlite_exec(db->get(), "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;"); !r)
    return std::unexpected(r.error());
  if (wal) {
    VPOS_TRY_ASSIGN(auto mode, sqlite_query_text(db->get(), "PRAGMA journal_mode = WAL"));
    // SQLite answers with the mode in force.
    if (!mode || *mode != "wal") return fail("Could not switch the database to WAL mode");
  }
  return db;
}

}  // namespace vpos
