/*
 * Settles which terminal id this register uses and stores it with a fingerprint of the machine and
 * a terminal code. All settings are read first, then every write happens in one transaction, so a
 * failure leaves the former identity in place. The caller must not have a transaction open, since
 * SQLite does not nest BEGIN.
 */
#include "sync_client/terminal_identity.hpp"

#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/settings_rows.hpp"
#include "common/sha256.hpp"
#include "common/sql_statements.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"

namespace vpos {

std::string machine_fingerprint(std::string_view uid) {
  // No uid gives no fingerprint, rather than the hash of empty input, which would look like a real
  // machine.
  if (uid.empty()) return "";
  return to_hex(sha256_of(uid));
}

namespace {

// Optional sign, then digits only, within signed 64 bits, above zero.
bool valid_terminal_code(const std::optional<std::string>& v) {
  if (!v || v->empty()) return false;
  std::string_view s = *v;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned __int128 n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + unsigned(c - '0');
    // Stops long digit strings before the 128-bit sum can overflow. 9223372036854775808 still
    // passes here and is refused by the final range check.
    if (n > (unsigned __int128)INT64_MAX + 1) return false;
  }
  if (negative) return false;  // zero or below either way
  return n > 0 && n <= (unsigned __int128)INT64_MAX;
}

constexpr const char* kUpsert =
    "INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

Result<> ensure_terminal_identity(sqlite3* db, std::string_view uid) {
  std::string fingerprint = machine_fingerprint(uid);
  // A failed read is no missing identity: taking it for one would give the
  // register a new id.
  std::optional<std::string> old_id, stored_uid, code;
  for (auto [key, out] :
       {std::pair{"terminal_id", &old_id}, {"terminal_hardware_uid", &stored_uid}, {"terminal_code", &code}}) {
    auto value = setting_text(db, key);
    if (!value) return wrap("Read terminal identity", value.error());
    *out = std::move(*value);
  }

  // An existing id survives only with a stored fingerprint that matches; when the machine gives no
  // uid, the comparison is skipped and the id stays.
  bool keep = old_id && !old_id->empty() && *old_id != "legacy" && stored_uid &&
              (fingerprint.empty() || fingerprint == *stored_uid);
  std::string id = keep ? *old_id : new_record_id();

  if (auto r = sqlite_exec(db, "BEGIN IMMEDIATE"); !r) return wrap("Start terminal identity transaction", r.error());
  auto body = [&]() -> Result<> {
    VPOS_TRY(sql_run(db, "Save terminal identity", kUpsert, "terminal_id", id));
    VPOS_TRY(sql_run(db, "Bind terminal identity", kUpsert, "terminal_hardware_uid", fingerprint));
    if (!valid_terminal_code(code)) VPOS_TRY(sql_run(db, "Assign local terminal code", kUpsert, "terminal_code", "1"));
    // Rows marked 'legacy' move to the new id only when no real id existed. After a change of
    // machine, rows keep the id they were written under.
    if (!old_id || *old_id == "legacy") {
      VPOS_TRY(sql_run(db, "Assign legacy shifts to terminal",
                       "UPDATE shifts SET terminal_id = $1 WHERE terminal_id = 'legacy'", id));
      VPOS_TRY(sql_run(db, "Assign legacy sales to terminal",
                       "UPDATE sales SET terminal_id = $1 WHERE terminal_id = 'legacy'", id));
      VPOS_TRY(sql_run(db, "Assign legacy sync events to terminal",
                       "UPDATE lan_sync_events SET origin_terminal_id = $1 WHERE origin_terminal_id = 'legacy'", id));
    }
    if (auto r = sqlite_exec(db, "COMMIT"); !r) return wrap("Commit terminal identity", r.error());
    return {};
  }();
  // SQLite rolls back by itself on some errors; autocommit is then on again and a ROLLBACK would
  // fail.
  if (!body && !sqlite3_get_autocommit(db)) (void)sqlite_exec(db, "ROLLBACK");
  return body;
}

Result<> ensure_terminal_identity(sqlite3* db) { return ensure_terminal_identity(db, machine_uid()); }

}  // namespace vpos
