/*
 * Replaces an administrator's forgotten PIN with the help of a remote service, in three steps that
 * share one RecoveryAttempt. request_recovery_code fills it with the owner and a fresh challenge,
 * verify_recovery_code exchanges the typed code for a reset token, and reset_admin_pin spends that
 * token and stores the new hash. Each step reads the owner from the database again, and the later
 * two refuse if it no longer matches the attempt. Argon2 runs and service calls happen before the
 * write transaction opens, so write_reset repeats the checks that may have gone stale meanwhile.
 */
#include "pin_recovery/recovery.hpp"

#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "admin_api/device_digest.hpp"
#include "common/canonical_json.hpp"
#include "common/hex.hpp"
#include "common/os_random.hpp"
#include "common/settings_rows.hpp"
#include "common/sql_statements.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "pin_auth/pin.hpp"
#include "pin_auth/verify_pin_hashes.hpp"
#include "pin_recovery/recovery_replies.hpp"

namespace vpos {
namespace {

constexpr const char* kEmployeePins = "Read employee PIN configuration";
constexpr std::string_view kOpenResetDatabase = "Open PIN reset database";

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Draws 32 bytes from the OS as hex. The same challenge goes out with the request, the code check
// and the consume call, which ties the three to one attempt.
Result<std::string> new_challenge() {
  std::uint8_t bytes[32];
  if (auto r = fill_os_random(bytes, sizeof bytes); !r) return wrap("Draw recovery challenge", r.error());
  return to_hex(bytes);
}

// The stored PIN hash of one other active employee with system access.
struct PinRow {
  std::string id;
  std::string pin_hash;
  // Orders by id, then hash, which is what std::set needs. A row whose hash has changed is
  // therefore a different element: after {7, A} was checked, {7, B} is not found in the set.
  auto operator<=>(const PinRow&) const = default;
};

Result<std::vector<PinRow>> read_other_pins(sqlite3* db, const std::string& admin_id) {
  VPOS_TRY_ASSIGN(Stmt stmt, sql_prepare(db, kEmployeePins,
                                         "SELECT id, pin_hash FROM employees"
                                         " WHERE id <> ? AND active = 1 AND system_access = 1 AND deleted_at IS NULL",
                                         admin_id));
  std::vector<PinRow> rows;
  for (;;) {
    VPOS_TRY_ASSIGN(bool more, sql_step(stmt, kEmployeePins));
    if (!more) break;
    // An employee without a PIN gets an empty hash, which verify_pin_hash refuses at once, so such
    // a row never counts as holding the PIN.
    rows.push_back({stmt.text(0), stmt.is_null(1) ? std::string() : stmt.text(1)});
  }
  return rows;
}

// Refuses a new PIN that one of the rows' stored hashes verifies, checked
// as every PIN-in-use question is (verifies_any). Runs with no database
// lock held (each verification costs a full Argon2 computation).
Result<> refuse_taken_pin(const std::string& pin, const std::vector<PinRow>& rows) {
  // No rows means no Argon2 run and a plain success, which keeps the repeat check in write_reset
  // cheap when nothing has changed.
  std::vector<std::string> hashes;
  hashes.reserve(rows.size());
  for (const PinRow& row : rows) hashes.push_back(row.pin_hash);
  if (verifies_any(pin, hashes)) return fail("This PIN is already assigned to another active employee");
  return {};
}

// Keeps the type SQLite stored, so integers stay numbers in the payload. NULL and blobs both
// become JSON null. Text is copied by its byte count, so an embedded NUL does not cut it short.
json column_json(sqlite3_stmt* s, int col) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(s, col);
    case SQLITE_FLOAT: return sqlite3_column_double(s, col);
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, col)),
                         std::size_t(sqlite3_column_bytes(s, col)));
    default: return nullptr;
  }
}

// The employee's sync snapshot, members in the order the sync payload keeps.
Result<std::string> employee_payload(sqlite3* db, const std::string& id) {
  // Names are paired with values by position: column c of the SELECT below is stored under
  // kColumns[c]. A column added, removed or moved in one list must change in the other too.
  static constexpr const char* kColumns[] = {
      "id",     "full_name",   "pin_hash",   "role",       "system_access", "access_policy", "denied_permissions",
      "active", "customer_id", "created_at", "updated_at", "deleted_at",    "is_synced"};
  VPOS_TRY_ASSIGN(auto row, sql_row(db, "Read reset employee",
                                    "SELECT id, full_name, pin_hash, role, system_access, access_policy, "
                                    "denied_permissions, active, customer_id, created_at, updated_at, "
                                    "deleted_at, is_synced FROM employees WHERE id = ?",
                                    id));
  if (!row) return fail("Read reset employee: the administrator row is gone");
  // ordered_json keeps members in insertion order, where nlohmann's default object type would sort
  // them by name.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  for (int c = 0; c < int(std::size(kColumns)); ++c) payload[kColumns[c]] = column_json(row->raw(), c);
  return payload.dump();
}

// The reset's one transaction, on the writer's connection. `verified` holds
// the rows the new PIN was already checked against outside the lock; only
// rows added or changed since then are hashed here.
Result<> write_reset(sqlite3* db, const RecoveryAttempt& attempt, const std::string& pin, const std::string& hash,
                     const std::set<PinRow>& verified) {
  // 1. The address may have changed while no lock was held.
  auto email = setting_text(db, "admin_email");
  if (!email) return wrap("Read recovery owner", email.error());
  // A setting removed since the attempt began reads as empty and cannot match, because
  // read_recovery_owner refuses an empty address and the attempt was compared with its result.
  std::string current = *email ? normalize_recovery_email(**email) : std::string();
  if (current != attempt.email) return fail(kRecoveryOwnerChanged);

  // 2. Nobody else took the PIN meanwhile.
  VPOS_TRY_ASSIGN(auto rows, read_other_pins(db, attempt.admin_id));
  // These hashes are computed while the transaction holds the write lock, so the list must stay
  // short. With ten rows checked earlier and one PIN changed since, a single hash runs here
  // instead of ten.
  std::vector<PinRow> changed;
  for (PinRow& row : rows)
    if (!verified.contains(row)) changed.push_back(std::move(row));
  if (auto taken = refuse_taken_pin(pin, changed); !taken) return taken;

  // 3. The owner's new hash, only while the row is still an active administrator.
  const std::string now = format_rfc3339_offset(std::chrono::system_clock::now());
  VPOS_TRY(sql_run(db, "Save PIN reset",
                   "UPDATE employees SET pin_hash = ?, updated_at = ?, is_synced = 0"
                   " WHERE id = ? AND role = 'admin' AND active = 1 AND system_access = 1"
                   " AND deleted_at IS NULL",
                   hash, now, attempt.admin_id));
  // sqlite3_changes reports on the latest completed statement, so it must follow the UPDATE
  // directly. Zero means the row was removed, demoted or deactivated in the meantime; the error
  // makes the caller roll back.
  if (sqlite3_changes(db) == 0) return fail("Administrator account is no longer available");

  // 4. The row's snapshot for synchronisation.
  VPOS_TRY_ASSIGN(auto payload, employee_payload(db, attempt.admin_id));
  // The snapshot was read after the UPDATE in the same transaction, so it carries the new hash and
  // timestamp. A queued upsert for this employee is overwritten rather than duplicated, and its
  // retry count starts again from zero.
  VPOS_TRY(sql_run(db, "Queue PIN reset",
                   "INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at)"
                   " VALUES ('employee', ?, 'upsert', ?, ?)"
                   " ON CONFLICT (entity, record_id, op) DO UPDATE SET payload = excluded.payload,"
                   " enqueued_at = excluded.enqueued_at, attempts = 0, last_error = NULL",
                   attempt.admin_id, payload, now));

  // 5. Who was reset, by nobody signed in.
  return sql_run(db, "Audit PIN reset",
                 "INSERT INTO audit_log (employee_id, action, details, created_at)"
                 " VALUES (NULL, 'admin_pin_reset', ?, ?)",
                 attempt.admin_id, now);
}

// The callback can return only success or an error, so the owner leaves through the captured
// variable. It is used only if the read succeeded.
Result<RecoveryOwner> load_owner(const RecoveryDatabase& database) {
  RecoveryOwner owner;
  auto read = database.read("Open recovery database", [&](sqlite3* db) -> Result<> {
    VPOS_TRY_ASSIGN(auto o, read_recovery_owner(db));
    owner = std::move(o);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return owner;
}

Result<ApiReply> post(const RecoveryEnvironment& env, std::string_view path, const json& body) {
  return api_post_json(env.api.base_url + std::string(path), body.dump(), env.api.call);
}

}  // namespace

// Addresses must pass through here before they are compared. Only A to Z are lowered and only
// outer whitespace goes: " Ab " becomes "ab", while inner spaces and non-ASCII bytes stay as they
// are.
std::string normalize_recovery_email(std::string_view email) {
  while (!email.empty() && ascii_space(email.front())) email.remove_prefix(1);
  while (!email.empty() && ascii_space(email.back())) email.remove_suffix(1);
  std::string out(email);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

Result<RecoveryOwner> read_recovery_owner(sqlite3* db) {
  RecoveryOwner owner;
  auto email = setting_text(db, "admin_email");
  if (!email) return wrap("Read recovery email", email.error());
  if (*email) owner.email = normalize_recovery_email(**email);
  // Catches a missing setting as well as one holding nothing but whitespace.
  if (owner.email.empty()) return fail("No startup recovery email configured");

  // Picks the oldest eligible administrator, with id breaking ties, so repeated reads agree as
  // long as the data does. Later steps compare this id with the attempt's; without a fixed order
  // they could refuse a valid attempt.
  VPOS_TRY_ASSIGN(auto admin, sql_row(db, "Find administrator",
                                      "SELECT id FROM employees WHERE role = 'admin' AND active = 1 AND "
                                      "system_access = 1 AND deleted_at IS NULL ORDER BY created_at, id LIMIT 1"));
  if (!admin) return fail("No administrator account on this terminal");
  owner.admin_id = admin->text(0);
  return owner;
}

bool recovery_owner_differs(const RecoveryOwner& a, const RecoveryOwner& b) {
  return a.email != b.email || a.admin_id != b.admin_id;
}

Result<> check_recovery_email(const RecoveryAttempt& attempt, std::string_view email) {
  // A missing attempt and a different address get the same error, so the answer does not tell them
  // apart.
  if (!attempt.exists() || normalize_recovery_email(email) != attempt.email) return fail(kRequestNewCode);
  return {};
}

void clear_recovery_attempt(RecoveryAttempt& attempt) {
  attempt.email.clear();
  attempt.admin_id.clear();
  attempt.challenge.clear();
  attempt.reset_token.reset();
}

// All three service calls send this value instead of the machine id itself. An id under 8 bytes
// and a failed digest give the same error.
Result<std::string> recovery_hwid(std::string_view machine_id) {
  constexpr const char* kNoUid = "Could not read this machine's UID";
  if (machine_id.size() < 8) return fail(kNoUid);
  auto digest = machine_id_digest("vorthanepos/pin-recovery-hwid/v1", machine_id);
  if (!digest) return fail(kNoUid);
  return *digest;
}

Result<ForgotPinResp> request_recovery_code(RecoveryAttempt& attempt, const RecoveryEnvironment& env,
                                            std::string_view email) {
  // Cleared before anything can fail, so an unsuccessful request leaves no earlier challenge or
  // token in use.
  clear_recovery_attempt(attempt);
  VPOS_TRY_ASSIGN(auto owner, load_owner(env.database));
  // Another address gets the same answer and reaches nobody, so a caller
  // cannot learn which address is the shop's.
  if (normalize_recovery_email(email) != owner.email) return ForgotPinResp{};

  auto challenge = new_challenge();
  if (!challenge) return std::unexpected(challenge.error());
  VPOS_TRY_ASSIGN(auto hwid, recovery_hwid(env.machine_id));
  VPOS_TRY_ASSIGN(auto reply, post(env, "/api/pos/auth/forgot-pin",
                                   json{{"email", owner.email}, {"hwid", hwid}, {"challenge", *challenge}}));
  auto resp = decode_forgot_pin_reply(reply);
  if (!resp) return resp;
  // A reply with a reason is passed on to the caller but starts no attempt, and the fields stay
  // cleared. The challenge can be moved below because the request body has already been sent.
  if (!resp->reason) {
    attempt.email = owner.email;
    attempt.admin_id = owner.admin_id;
    attempt.challenge = std::move(*challenge);
  }
  return resp;
}

Result<VerifyResetResp> verify_recovery_code(RecoveryAttempt& attempt, const RecoveryEnvironment& env,
                                             std::string_view email, std::string_view otp) {
  VPOS_TRY_ASSIGN(auto owner, load_owner(env.database));
  VPOS_TRY(check_recovery_email(attempt, email));
  // Ends the attempt's use once the configured address or the chosen administrator has changed,
  // before the code is sent anywhere.
  if (recovery_owner_differs(owner, RecoveryOwner{attempt.email, attempt.admin_id})) return fail(kRecoveryOwnerChanged);
  VPOS_TRY_ASSIGN(auto hwid, recovery_hwid(env.machine_id));
  VPOS_TRY_ASSIGN(auto reply,
                  post(env, "/api/pos/auth/verify-reset",
                       json{{"hwid", hwid}, {"email", attempt.email}, {"otp", otp}, {"challenge", attempt.challenge}}));
  auto resp = decode_verify_reset_reply(reply);
  if (!resp) return resp;
  // Kept so that reset_admin_pin can compare it with the token its caller presents. A later
  // successful verification replaces it.
  attempt.reset_token = resp->reset_token;
  return resp;
}

Result<> reset_admin_pin(RecoveryAttempt& attempt, const RecoveryEnvironment& env, std::string_view reset_token,
                         std::string_view new_pin) {
  // Checks before the service call, on what the database holds now.
  std::string pin;
  std::vector<PinRow> others;
  auto checked = env.database.read(kOpenResetDatabase, [&](sqlite3* db) -> Result<> {
    if (!attempt.exists()) return fail(kRequestNewCode);
    auto normalized = normalize_pin(new_pin);
    if (!normalized) return fail(kPinFormatError);
    pin = std::move(*normalized);
    // Tested on the normalised PIN, so the same digits typed in Arabic-Indic form are refused as
    // well.
    if (pin == "1234") return fail("Choose a stronger PIN");
    VPOS_TRY_ASSIGN(auto owner, read_recovery_owner(db));
    if (recovery_owner_differs(owner, RecoveryOwner{attempt.email, attempt.admin_id}))
      return fail(kRecoveryOwnerChanged);
    VPOS_TRY_ASSIGN(auto rows, read_other_pins(db, attempt.admin_id));
    others = std::move(rows);
    return {};
  });
  if (!checked) return checked;
  // The hashing runs with the database free for sales and other writers.
  if (auto taken = refuse_taken_pin(pin, others); !taken) return taken;
  // Hashed before the token is given up: a malformed, weak or taken PIN, or a hashing failure,
  // leaves the token usable for another try. No held hashes are passed, as they were checked just
  // above.
  VPOS_TRY_ASSIGN(auto hash, hash_pin(pin));

  // An unset token equals no value, so this also refuses a reset without a verified code, or a
  // second one with a token already spent.
  if (reset_token.empty() || attempt.reset_token != reset_token)
    return fail("Reset grant does not belong to this recovery attempt");
  attempt.reset_token.reset();  // one consume call per token, whatever it answers

  VPOS_TRY_ASSIGN(auto hwid, recovery_hwid(env.machine_id));
  VPOS_TRY_ASSIGN(auto reply,
                  post(env, "/api/pos/auth/consume-reset",
                       json{{"hwid", hwid}, {"reset_token", reset_token}, {"challenge", attempt.challenge}}));
  if (auto consumed = decode_consume_reset_reply(reply); !consumed) return consumed;

  // The rows as they were when checked, hashes included, so write_reset can tell which ones are
  // new or altered.
  const std::set<PinRow> verified(others.begin(), others.end());
  auto written = env.database.write(kOpenResetDatabase, [&](sqlite3* db) -> Result<> {
    // IMMEDIATE takes the write lock at the start. No other connection can then change the rows
    // between the checks in write_reset and its UPDATE, whereas a plain BEGIN would lock only at
    // the first write.
    if (auto r = sqlite_exec(db, "BEGIN IMMEDIATE"); !r) return wrap("Start PIN reset", r.error());
    auto body = write_reset(db, attempt, pin, hash, verified);
    if (!body) {
      (void)sqlite_exec(db, "ROLLBACK");
      return body;
    }
    // A failed COMMIT can leave the transaction open, so it is rolled back before the writer's
    // connection is used again.
    if (auto r = sqlite_exec(db, "COMMIT"); !r) {
      (void)sqlite_exec(db, "ROLLBACK");
      return wrap("Commit PIN reset", r.error());
    }
    return {};
  });
  if (!written) return written;
  // Runs only after the commit, so an error from it reaches the caller with the new PIN already
  // stored.
  if (env.after_reset) return env.after_reset();
  return {};
}

}  // namespace vpos
