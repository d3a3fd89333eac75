/*
 * Gives a store without register rows its first one, then checks the encrypted record file against
 * row and certificate and marks that row as main. Creation falls through into the check, so a new
 * row passes the same comparison as an old one. One pooled connection serves the whole run, with
 * separate transactions for the insert and the marking. The record file holds the credential
 * itself and the row only its hash, which is why the file comes first.
 */
#include <system_error>

#include "common/ids.hpp"
#include "common/sql_statements.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "db_crypto/crypto.hpp"
#include "common/durable_write.hpp"
#include "store_service/backup/snapshot_set.hpp"
#include "store_service/protocol/register_connection.hpp"
#include "store_service/server/identity.hpp"
#include "store_service/server/tokens.hpp"

namespace vpos {
namespace fs = std::filesystem;
namespace {

constexpr const char* kMismatch = "Main register identity does not match this store; preserve store files";

// A query that yields no value counts as 0, while a failed query stays an error, so a database
// fault is not taken for an empty table.
Result<int64_t> count(sqlite3* db, std::string_view sql) {
  auto n = sqlite_query_int(db, sql);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

// The decrypted text is wiped whether or not it decodes. The returned record still carries the
// credential in clear, so wiping that copy falls to the caller.
Result<RegisterConnection> read_local_register(const fs::path& file, const std::string& secret) {
  auto text = read_encrypted_text(file, secret);
  if (!text) return std::unexpected(text.error());
  auto record = decode_register_connection(*text);
  wipe_secret(*text);
  return record;
}

// BEGIN IMMEDIATE takes the write lock at once, so the body cannot fail halfway on upgrading a
// read lock. A failed COMMIT also goes through ROLLBACK, whose own result is dropped so that the
// caller sees the first error.
Result<> in_transaction(sqlite3* db, const std::function<Result<>()>& body) {
  if (auto r = sqlite_exec(db, "BEGIN IMMEDIATE"); !r) return r;
  auto done = body();
  if (done) done = sqlite_exec(db, "COMMIT");
  if (!done) sqlite_exec(db, "ROLLBACK");
  return done;
}

// A new store's or an adopted database's first register row: steps that
// write nothing refuse first, then the cut-over set, the record file, the row.
Result<> create_main_register(ConnectionPool& pool, sqlite3* db, const fs::path& data_dir, const SocketAddress& listen,
                              bool adopt_local, const std::string& store_id, const std::string& certificate_pem,
                              const std::string& secret) {
  // Employees mark a database already in use. Without any, the adopt flag has no effect and the
  // cut-over checks and snapshot are skipped.
  auto employees = count(db, "SELECT COUNT(*) FROM employees");
  if (!employees) return std::unexpected(employees.error());
  if (*employees > 0) {
    if (!adopt_local)
      return fail(
          "Existing store data requires an explicit --store-adopt-local cutover after backup and closing every shift");
    auto open_shifts = count(db, "SELECT COUNT(*) FROM shifts WHERE status='open' AND deleted_at IS NULL");
    if (!open_shifts) return std::unexpected(open_shifts.error());
    auto pending = count(db, "SELECT COUNT(*) FROM settings WHERE key LIKE 'pending_%'");
    if (!pending) return std::unexpected(pending.error());
    if (*open_shifts > 0 || *pending > 0)
      return fail("Close all shifts and resolve pending financial requests before store cutover");
    // Written before the record file and the row, so a failed snapshot ends the start with neither
    // made. A start repeated before the row exists writes another set.
    auto set = write_store_snapshot(pool, data_dir, data_dir / kCutoverBackupsDir);
    if (!set) return std::unexpected(set.error());
  }
  // The prefix is the part of a receipt number above its last six digits, plus one: a highest
  // number of 3000127 gives 3 + 1 = 4, and no sales give 1. A result of 9999 is the last one
  // accepted.
  auto prefix = count(db, "SELECT COALESCE(MAX(receipt_no / 1000000),0)+1 FROM sales");
  if (!prefix) return std::unexpected(prefix.error());
  if (*prefix > 9999) return fail("Receipt prefixes are exhausted; preserve and review the store");
  auto terminal_id = sqlite_query_text(db, "SELECT value FROM settings WHERE key='terminal_id'");
  if (!terminal_id) return std::unexpected(terminal_id.error());

  const fs::path file = data_dir / kLocalRegisterFile;
  RegisterConnection record;
  if (path_present(file)) {
    // Left by a start that stopped before its row was written.
    auto left = read_local_register(file, secret);
    // An unreadable leftover stops the start; it is not replaced, because its credential exists
    // nowhere else.
    if (!left) return std::unexpected(left.error());
    if (left->store_id != store_id || left->certificate_pem != certificate_pem || left->credential.size() != 64)
      return fail("Initial store register identity does not match this store");
    record = std::move(*left);
  } else {
    // An existing terminal_id setting is carried over, otherwise a new id is made. The address is
    // loopback with the listening port, whatever host the store listens on, as this register runs
    // on the same PC.
    record = RegisterConnection{store_id,        terminal_id->value_or(new_record_id()),
                                new_record_id(), new_random_token(),
                                certificate_pem, "127.0.0.1:" + std::to_string(listen.port)};
    std::string text = encode_register_connection(record);
    auto sealed = encrypt_with_secret(secret, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    wipe_secret(text);
    if (!sealed) return std::unexpected(sealed.error());
    if (auto w = create_store_file(file, *sealed); !w) return w;
  }
  // From here on only the hash is needed, and the row cannot give the credential back.
  std::string hash = credential_hash(record.credential);
  wipe_secret(record.credential);
  // If the insert fails, the record file stays and the next start picks it up. The row is not yet
  // marked as main here.
  return in_transaction(db, [&]() -> Result<> {
    return sql_run(db, kNoLabel,
                   "INSERT INTO store_registers(id,device_id,name,terminal_code,credential_hash,created_at,"
                   "updated_at) VALUES(?1,?2,'Register 1',?3,?4,?5,?5)",
                   record.register_id, record.device_id, *prefix, hash,
                   format_rfc3339_offset(std::chrono::system_clock::now()));
  });
}

}  // namespace

Result<> ensure_main_register(ConnectionPool& pool, const fs::path& data_dir, const SocketAddress& listen,
                              bool adopt_local, const std::string& store_id, const std::string& certificate_pem,
                              const std::string& secret) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  // Any row at all rules out creation, so a store that has rows but lost its record file fails at
  // the read below instead of getting a second identity.
  auto registers = count(db, "SELECT COUNT(*) FROM store_registers");
  if (!registers) return std::unexpected(registers.error());
  if (*registers == 0)
    if (auto r = create_main_register(pool, db, data_dir, listen, adopt_local, store_id, certificate_pem, secret); !r)
      return r;

  auto record = read_local_register(data_dir / kLocalRegisterFile, secret);
  if (!record) return std::unexpected(record.error());
  // Id, device and credential hash must all fit the same row; a record that agrees with only two
  // of them counts 0.
  auto matching =
      sql_int(db, kNoLabel, "SELECT COUNT(*) FROM store_registers WHERE id=?1 AND device_id=?2 AND credential_hash=?3",
              record->register_id, record->device_id, credential_hash(record->credential));
  wipe_secret(record->credential);
  if (!matching) return std::unexpected(matching.error());
  if (record->store_id != store_id || matching->value_or(0) != 1 || record->certificate_pem != certificate_pem)
    return fail(kMismatch);

  return in_transaction(db, [&]() -> Result<> {
    VPOS_TRY(
        sql_run(db, kNoLabel, "UPDATE store_registers SET is_main=0 WHERE is_main=1 AND id<>?1", record->register_id));
    // SQLite counts a matched row as changed even if the value stays the same, so a row that is
    // already main gives 1. A count of 0 means the row has gone since the check, and the error
    // also rolls back the clearing above.
    VPOS_TRY(sql_run(db, kNoLabel, "UPDATE store_registers SET is_main=1 WHERE id=?1", record->register_id));
    if (sqlite3_changes(db) != 1) return fail("Main register identity is missing; preserve store files");
    return {};
  });
}

}  // namespace vpos
