#include "pos_auth/permissions.hpp"

#include "common/sql_statements.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/role_files.hpp"

namespace vpos {

namespace {

// The rule: an active, signed-in-capable, undeleted employee; a known key
// with a known minimum role; a known role; then admin, or a non-admin-only
// key granted by the policy. Under `custom` the minimum roles play no part and
// any non-text element in the denied list denies everything. A `min_role` of
// admin ranks out of reach of the other roles.
constexpr std::string_view kHasPermissionSql = R"sql(
SELECT 1
FROM employees AS e
JOIN permissions AS p ON p.key = ?2
WHERE e.id = ?1
  AND e.active = 1
  AND e.system_access = 1
  AND e.deleted_at IS NULL
  AND p.min_role IN ('cashier', 'supervisor', 'manager', 'admin')
  AND e.role IN ('cashier', 'supervisor', 'manager', 'admin')
  AND (
    e.role = 'admin'
    OR (
      p.key NOT IN ('manage_employees', 'manage_data', 'page_expenses', 'manage_expenses')
      AND (
        (
          e.access_policy = 'custom'
          AND json_valid(e.denied_permissions)
          AND json_type(e.denied_permissions) = 'array'
          AND NOT EXISTS (
            SELECT 1
            FROM json_each(CASE WHEN json_valid(e.denied_permissions)
                                THEN e.denied_permissions ELSE '[]' END) AS d
            WHERE d.type <> 'text' OR d.value = p.key
          )
        )
        OR (
          e.access_policy = 'role'
          AND (CASE e.role WHEN 'cashier' THEN 0 WHEN 'supervisor' THEN 1 WHEN 'manager' THEN 2 END)
              >= (CASE p.min_role WHEN 'cashier' THEN 0 WHEN 'supervisor' THEN 1
                                  WHEN 'manager' THEN 2 ELSE 99 END)
        )
      )
    )
  )
LIMIT 1
)sql";

}  // namespace

bool is_admin_only_permission(std::string_view key) {
  return key == "manage_employees" || key == "manage_data" || key == "page_expenses" || key == "manage_expenses";
}

bool is_configurable_permission(std::string_view key) {
  for (const auto& k : kPermissionKeys)
    if (k.key == key) return !is_admin_only_permission(key);
  return false;
}

Result<bool> has_permission(sqlite3* db, std::string_view employee_id, std::string_view key) {
  StatementCache statements(db);
  return has_permission(statements, employee_id, key);
}

Result<bool> has_permission(StatementCache& statements, std::string_view employee_id, std::string_view key) {
  VPOS_TRY_ASSIGN(auto granted, sql_int(statements, "Read permission", kHasPermissionSql, employee_id, key));
  return granted.has_value();
}

Result<> require_permission(DataAccessGrant& grant, const std::optional<std::string>& token, sqlite3* db,
                            std::string_view key) {
  VPOS_TRY_ASSIGN(auto session, require_session(grant, token));
  if (!db) return fail("Read permission: no database connection");
  VPOS_TRY_ASSIGN(auto granted, has_permission(db, session.employee_id, key));
  // A logout or a new login during the query must not pass as a grant.
  VPOS_TRY(require_session(grant, token));
  if (!granted) return fail("Permission required: " + std::string(key));
  return {};
}

Result<std::filesystem::path> resolve_business_database_path(const BusinessDatabasePath& path) {
  if (path) return path();
  return business_database_path(application_data_dir());
}

Result<> authorize_session_command(DataAccessGrant& grant, const std::optional<std::string>& token, DbLock& db_lock,
                                   const BusinessDatabasePath& business_database_path, std::string_view key) {
  VPOS_TRY(require_session(grant, token));
  auto guard = db_lock.read();
  VPOS_TRY_ASSIGN(auto path, resolve_business_database_path(business_database_path));
  auto db = sqlite_connect(path);
  if (!db) return wrap("Open permission database", db.error());
  return require_permission(grant, token, db->get(), key);
}

Result<SessionIdentity> require_admin(DataAccessGrant& grant, const std::optional<std::string>& token) {
  auto session = require_session(grant, token);
  if (!session) return session;
  if (session->role != "admin") return fail("Administrator authorization required");
  return session;
}

}  // namespace vpos
