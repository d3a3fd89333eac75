// __storeSql and __storeTransaction: script SQL on the operation's one
// transaction, confined to it by an authorizer.
#include <string>

#include "common/sql_json.hpp"
#include "store_service/engine/domain_host.hpp"

namespace vpos {
namespace {

constexpr const char* kSavepoint = "store_domain";

// What a script may not do to the transaction it runs in: end or restart it,
// open savepoints of other names (RELEASE of the outermost one of a plain
// SAVEPOINT transaction would commit), or reach other database files.
//
// The authorizer judges statements as they are prepared. Once a script
// statement has met it, it stays on the connection for good, and allows
// everything outside a script statement's preparation: setting an authorizer
// makes SQLite prepare every statement of the connection anew, so setting it
// for each script statement (dozens a command) would throw away the
// statements the store keeps prepared on its connections. Its argument is its
// connection; it confines only while this thread prepares a script statement
// on that very connection.
thread_local sqlite3* confined_db = nullptr;
thread_local bool confinement_consulted = false;

int confine_to_transaction(void* db, int action, const char*, const char* name, const char*, const char*) {
  if (static_cast<sqlite3*>(db) != confined_db) return SQLITE_OK;
  confinement_consulted = true;
  switch (action) {
    case SQLITE_TRANSACTION:
    case SQLITE_ATTACH:
    case SQLITE_DETACH: return SQLITE_DENY;
    case SQLITE_SAVEPOINT: return name && sqlite3_stricmp(name, kSavepoint) == 0 ? SQLITE_OK : SQLITE_DENY;
    default: return SQLITE_OK;
  }
}

struct ConfinedPreparation {
  explicit ConfinedPreparation(sqlite3* db) {
    confined_db = db;
    confinement_consulted = false;
  }
  ~ConfinedPreparation() { confined_db = nullptr; }
  ConfinedPreparation(const ConfinedPreparation&) = delete;
  ConfinedPreparation& operator=(const ConfinedPreparation&) = delete;
};

// One script statement, prepared under the confinement. A statement that
// prepared without the authorizer being asked was prepared on a connection
// that does not have it yet (every statement that does anything asks it at
// least once): it is thrown away, the authorizer put in place and the
// statement prepared again under it.
Result<SqliteStmtPtr> prepare_confined(sqlite3* db, std::string_view sql) {
  ConfinedPreparation confined(db);
  auto stmt = prepare_single_statement(db, sql);
  if (!stmt || confinement_consulted) return stmt;
  stmt->reset();
  sqlite3_set_authorizer(db, confine_to_transaction, db);
  return prepare_single_statement(db, sql);
}

Result<std::string> run_prepared(sqlite3* db, sqlite3_stmt* stmt, bool read, std::string_view label) {
  if (read) {
    CollectedRows rows = collect_rows(db, stmt);
    if (rows.step_error) return fail(std::string(label) + rows.step_error->message);
    if (rows.conversion_error) return std::unexpected(*rows.conversion_error);
    return canonical_json(rows.rows);
  }
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(std::string(label) + sqlite3_errmsg(db));
  }
  int64_t changed = sqlite3_stmt_readonly(stmt) ? 0 : int64_t(sqlite3_changes64(db));
  return "{\"lastInsertId\":" + std::to_string(int64_t(sqlite3_last_insert_rowid(db))) +
         ",\"rowsAffected\":" + std::to_string(changed) + "}";
}

Result<std::string> run_script_statement(SharedTransaction& shared, std::string_view sql, const json& bindings,
                                         bool read) {
  const std::string_view label = read ? "Domain read: " : "Domain write: ";
  std::lock_guard hold(shared.lock());
  StoreTransaction& tx = shared.transaction();
  if (tx.ended_by_database()) return fail(std::string(label) + kTransactionEndedByDatabase);
  sqlite3* db = tx.db();
  Result<std::string> out;
  {
    auto stmt = prepare_confined(db, sql);
    if (!stmt) {
      out = fail(std::string(label) + stmt.error().message);
    } else if (auto b = bind_json_values(stmt->get(), bindings, OversizedIntegers::bind_as_double); !b) {
      out = fail(std::string(label) + b.error().message);
    } else {
      if (!sqlite3_stmt_readonly(stmt->get())) tx.note_domain_write();
      out = run_prepared(db, stmt->get(), read, label);
    }
  }
  if (tx.ended_by_database() && out) return fail(std::string(label) + kTransactionEndedByDatabase);
  return out;
}

}  // namespace

Result<json> parse_domain_sql_bindings(std::string_view params) {
  auto parsed = parse_json_strict(params, kMaxDomainBindingDepth);
  if (!parsed || !parsed->is_array()) return fail(kInvalidDomainBindings);
  return std::move(*parsed);
}

Result<std::string> store_domain_sql(SharedTransaction& tx, std::string_view sql, std::string_view params, bool read) {
  VPOS_TRY_ASSIGN(auto bindings, parse_domain_sql_bindings(params));
  return run_script_statement(tx, sql, bindings, read);
}

Result<> store_domain_transaction(SharedTransaction& tx, std::string_view action) {
  const json none = json::array();
  auto run = [&](const char* sql) -> Result<> {
    VPOS_TRY(run_script_statement(tx, sql, none, false));
    return {};
  };
  if (action == "begin") return run("SAVEPOINT store_domain");
  if (action == "commit") return run("RELEASE SAVEPOINT store_domain");
  if (action == "rollback") {
    if (auto r = run("ROLLBACK TO SAVEPOINT store_domain"); !r) return r;
    return run("RELEASE SAVEPOINT store_domain");
  }
  return fail("Invalid domain transaction action");
}

}  // namespace vpos
