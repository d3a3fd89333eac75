// The database side shared by every LAN sync operation: opening pos.db,
// reading settings and the own terminal id, and one transaction guard.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"
#include "sync_client/terminal_identity.hpp"
#include "lan_sync/lan_app.hpp"
#include "lan_sync/lan_time.hpp"

namespace vpos {

// pos.db in the data directory with the shop connection options. Never
// creates it: "Database not found"; "Open LAN sync database: " + cause.
Result<SqliteDb> open_lan_database(const LanApp& app);

// A settings value, nullopt for a missing row; a failed read is
// "Read LAN settings: " + cause, never taken for a missing row. Given a
// StatementCache, through its kept statement (a round's kept connection).
Result<std::optional<std::string>> read_lan_setting(sqlite3* db, std::string_view key);
Result<std::optional<std::string>> read_lan_setting(StatementCache& db, std::string_view key);
// Whether lan_sync_role is role ("host", "client"); a failed read as above.
Result<bool> lan_role_is(sqlite3* db, std::string_view role);
Result<bool> lan_role_is(StatementCache& db, std::string_view role);

// text without surrounding white space.
std::string trim_space(std::string_view text);

// "Read terminal identity: " + cause when it cannot be read (a missing row too).
Result<std::string> read_terminal_id(sqlite3* db);
Result<std::string> read_terminal_id(StatementCache& db);

// An immediate transaction rolled back unless committed. Immediate, because
// readers of DbLock's shared side also write, and two deferred writers would
// fail on a busy snapshot instead of waiting.
class LanTransaction {
 public:
  static Result<LanTransaction> begin(sqlite3* db);
  LanTransaction(LanTransaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  LanTransaction(const LanTransaction&) = delete;
  ~LanTransaction();
  Result<> commit();
  void rollback();

 private:
  explicit LanTransaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace vpos
