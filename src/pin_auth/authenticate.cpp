#include "pin_auth/authenticate.hpp"

#include <array>
#include <vector>

#include "common/sql_statements.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/connect.hpp"
#include "pin_auth/verify_pin_hashes.hpp"

namespace vpos {

namespace {

constexpr std::string_view kEmployeesSql = R"sql(
SELECT id, full_name, pin_hash, role, system_access, access_policy, denied_permissions,
       active, created_at, updated_at, deleted_at, is_synced
FROM employees
WHERE deleted_at IS NULL AND active = 1 AND system_access = 1
ORDER BY full_name, id
)sql";

enum Col {
  kId,
  kFullName,
  kPinHash,
  kRole,
  kSystemAccess,
  kAccessPolicy,
  kDenied,
  kActive,
  kCreatedAt,
  kUpdatedAt,
  kDeletedAt,
  kIsSynced,
  kColumnCount
};

// A column value copied out of the statement, so that the hashing runs after
// the database lock is released.
struct Cell {
  int type = SQLITE_NULL;
  std::string text;
  int64_t integer = 0;
};
using Row = std::array<Cell, kColumnCount>;

Cell copy_cell(sqlite3_stmt* s, int col) {
  Cell c;
  c.type = sqlite3_column_type(s, col);
  if (c.type == SQLITE_INTEGER) c.integer = sqlite3_column_int64(s, col);
  if (c.type == SQLITE_TEXT) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    c.text.assign(p, size_t(sqlite3_column_bytes(s, col)));
  }
  return c;
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

Result<std::string> read_text(const Cell& c, std::string_view label) {
  if (c.type != SQLITE_TEXT) return fail(std::string(label) + ": expected text, found " + type_name(c.type));
  return c.text;
}

Result<int64_t> read_integer(const Cell& c, std::string_view label) {
  if (c.type != SQLITE_INTEGER) return fail(std::string(label) + ": expected integer, found " + type_name(c.type));
  return c.integer;
}

Result<AuthenticatedEmployee> read_employee(const Row& row) {
  AuthenticatedEmployee e;
#define VPOS_READ(field, reader, col, label)   \
  do {                                         \
    auto v = reader(row[col], label);          \
    if (!v) return std::unexpected(v.error()); \
    e.field = std::move(*v);                   \
  } while (0)
  VPOS_READ(id, read_text, kId, "Read employee id");
  VPOS_READ(full_name, read_text, kFullName, "Read employee name");
  VPOS_READ(role, read_text, kRole, "Read employee role");
  VPOS_READ(system_access, read_integer, kSystemAccess, "Read employee access");
  VPOS_READ(access_policy, read_text, kAccessPolicy, "Read access policy");
  VPOS_READ(denied_permissions, read_text, kDenied, "Read access restrictions");
  VPOS_READ(active, read_integer, kActive, "Read employee status");
  VPOS_READ(created_at, read_text, kCreatedAt, "Read employee created_at");
  VPOS_READ(updated_at, read_text, kUpdatedAt, "Read employee updated_at");
  if (row[kDeletedAt].type != SQLITE_NULL) {
    auto v = read_text(row[kDeletedAt], "Read employee deleted_at");
    if (!v) return std::unexpected(v.error());
    e.deleted_at = std::move(*v);
  }
  VPOS_READ(is_synced, read_integer, kIsSynced, "Read employee sync state");
#undef VPOS_READ
  return e;
}

Result<std::vector<Row>> read_candidates(const BusinessDatabasePath& business_database_path) {
  auto path = resolve_business_database_path(business_database_path);
  if (!path) return std::unexpected(path.error());
  auto db = sqlite_connect(*path);
  if (!db) return wrap("Open auth database", db.error());
  VPOS_TRY_ASSIGN(Stmt stmt, sql_prepare(db->get(), "Read auth database", kEmployeesSql));
  std::vector<Row> rows;
  for (;;) {
    VPOS_TRY_ASSIGN(bool more, sql_step(stmt, "Read auth database"));
    if (!more) break;
    Row row;
    for (int c = 0; c < kColumnCount; ++c) row[size_t(c)] = copy_cell(stmt.raw(), c);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Result<std::vector<std::string>> pin_hashes_of_others(const BusinessDatabasePath& business_database_path,
                                                      DbLock& db_lock, std::string_view except_id) {
  std::vector<Row> rows;
  {
    auto guard = db_lock.read();
    auto read = read_candidates(business_database_path);
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
  }
  std::vector<std::string> out;
  for (const Row& row : rows)
    if (row[kId].text != except_id && row[kPinHash].type == SQLITE_TEXT) out.push_back(row[kPinHash].text);
  return out;
}

json to_json(const AuthenticatedEmployee& e) {
  return json{{"id", e.id},
              {"full_name", e.full_name},
              {"role", e.role},
              {"active", e.active},
              {"system_access", e.system_access},
              {"access_policy", e.access_policy},
              {"denied_permissions", e.denied_permissions},
              {"created_at", e.created_at},
              {"updated_at", e.updated_at},
              {"deleted_at", e.deleted_at ? json(*e.deleted_at) : json(nullptr)},
              {"is_synced", e.is_synced},
              {"session_token", e.session_token}};
}

Result<json> authenticate_pin(std::string_view pin, DataAccessGrant& dataAccess, DbLock& db_lock,
                              const PinLoginEnvironment& env) {
  PinAttemptLimiter& limiter = env.limiter ? *env.limiter : pin_attempt_limiter();
  auto now = [&] { return env.now ? env.now() : PinAttemptLimiter::Clock::now(); };

  // Whatever happens next, the session that was open is over.
  auto generation = begin_authentication(dataAccess);
  if (!generation) return std::unexpected(generation.error());
  if (env.rollback_frontend_transaction) env.rollback_frontend_transaction();

  auto normalized = normalize_pin(pin);
  if (!normalized) return std::unexpected(normalized.error());

  if (pin_login_locked(limiter, now())) return json(nullptr);

  // DbLock is held only while the rows are read, so the hashing below does
  // not hold up writers such as a sale commit.
  std::vector<Row> rows;
  {
    auto guard = db_lock.read();
    auto read = read_candidates(env.business_database_path);
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
  }

  // Every row is hashed, with no early exit, so duplicate PINs are found.
  std::vector<std::string_view> stored;
  stored.reserve(rows.size());
  for (const Row& row : rows) {
    const Cell& hash = row[kPinHash];
    stored.push_back(hash.type == SQLITE_TEXT ? std::string_view(hash.text) : "");
  }
  const std::vector<bool> verified = verify_pin_hashes(*normalized, stored);
  size_t matches = 0;
  std::optional<AuthenticatedEmployee> matched;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!verified[i]) continue;
    ++matches;
    if (matches == 1) {
      auto employee = read_employee(rows[i]);
      if (!employee) return std::unexpected(employee.error());
      matched = std::move(*employee);
    }
  }

  if (matches > 1) return fail(kDuplicatePinsError);  // not counted: see kDuplicatePinsError
  if (!matched) {
    record_pin_attempt(limiter, PinAttempt::failure, now());
    return json(nullptr);
  }
  record_pin_attempt(limiter, PinAttempt::success, now());

  auto token = open_session_if_current(dataAccess, *generation, matched->id, matched->role);
  if (!token) return std::unexpected(token.error());
  matched->session_token = std::move(*token);
  return to_json(*matched);
}

}  // namespace vpos
