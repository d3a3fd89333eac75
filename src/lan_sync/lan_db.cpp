#include "lan_sync/lan_db.hpp"

#include "common/settings_rows.hpp"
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

namespace {

// One body for a bare connection and a statement cache: setting_text takes either.
template <class Db>
Result<std::optional<std::string>> lan_setting(Db& db, std::string_view key) {
  auto value = setting_text(db, key);
  if (!value) return wrap("Read LAN settings", value.error());
  return value;
}

template <class Db>
Result<bool> role_is(Db& db, std::string_view role) {
  VPOS_TRY_ASSIGN(auto value, lan_setting(db, "lan_sync_role"));
  return value == role;
}

template <class Db>
Result<std::string> terminal_id(Db& db) {
  auto id = setting_text(db, "terminal_id");
  if (!id) return wrap("Read terminal identity", id.error());
  if (!*id) return fail("Read terminal identity: no terminal id is stored");
  return std::move(**id);
}

}  // namespace

Result<std::optional<std::string>> read_lan_setting(sqlite3* db, std::string_view key) { return lan_setting(db, key); }
Result<std::optional<std::string>> read_lan_setting(StatementCache& db, std::string_view key) {
  return lan_setting(db, key);
}
Result<bool> lan_role_is(sqlite3* db, std::string_view role) { return role_is(db, role); }
Result<bool> lan_role_is(StatementCache& db, std::string_view role) { return role_is(db, role); }
Result<std::string> read_terminal_id(sqlite3* db) { return terminal_id(db); }
Result<std::string> read_terminal_id(StatementCache& db) { return terminal_id(db); }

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
