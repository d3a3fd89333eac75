#include "lan_sync/lan_db.hpp"


#include "common/time.hpp"
#include "db_crypto/connect.hpp"
#include "diagnostics/spool.hpp"

namespace vpos {

Result<SqliteDb> open_lan_database(const LanApp& app) {
  std::filesystem::path path = app.data_dir / "pos.db";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return fail("Database not found");
  auto db = sqlite_connect(path);
  if (!db) return wrap("Open LAN sync database", db.error());
  return db;
}

std::string trim_space(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

Result<std::string> read_terminal_id(sqlite3* db) {
  auto s = Stmt::prepare(db, "SELECT value FROM settings WHERE key = 'terminal_id'");
  if (!s) return wrap("Read terminal identity", s.error());
  auto row = s->step();
  if (!row) return wrap("Read terminal identity", row.error());
  if (!*row || s->is_null(0)) return fail("Read terminal identity: no terminal id is stored");
  return s->text(0);
}

Result<LanTransaction> LanTransaction::begin(sqlite3* db) {
  VPOS_TRY(sqlite_exec(db, "BEGIN IMMEDIATE"));
  return LanTransaction(db);
}

LanTransaction::~LanTransaction() { rollback(); }

Result<> LanTransaction::commit() {
  if (!db_) return fail("transaction is closed");
  auto r = sqlite_exec(db_, "COMMIT");
  if (!r) {
    rollback();
    return r;
  }
  db_ = nullptr;
  return {};
}

void LanTransaction::rollback() {
  if (db_ && !sqlite3_get_autocommit(db_)) (void)sqlite_exec(db_, "ROLLBACK");
  db_ = nullptr;
}

}  // namespace vpos
