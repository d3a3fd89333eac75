// Roles, permission keys and the gates privileged commands pass.
//
// One rule decides whether an employee holds a key, and it lives in one SQL
// query (has_permission) so that the native gates, the sale writer and the
// store server all answer alike. The UI carries an equivalent evaluator
// (web/src/lib/auth/permissions.ts); both are checked against one shared table
// of cases.
#pragma once

#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/db_lock.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"
#include "pos_auth/grant.hpp"

namespace vpos {

inline constexpr std::array<std::string_view, 4> kRoles = {"cashier", "supervisor", "manager", "admin"};

struct PermissionKeyInfo {
  std::string_view key;
  std::string_view min_role;
  // Access-editor group ("pages", "checkout", "operations", "reporting"), or
  // empty for the administrator-only keys, which are not configurable.
  std::string_view group;
  std::string_view label_key;
};

// The 31 keys as the migrations seed them; configurable keys first, in the
// order the access editor lists them.
inline constexpr std::array<PermissionKeyInfo, 31> kPermissionKeys = {{
    {"page_dashboard", "manager", "pages", "dashboard.title"},
    {"page_checkout", "cashier", "pages", "nav.checkout"},
    {"page_inventory", "manager", "pages", "nav.inventory"},
    {"page_inventory_workspace", "manager", "pages", "workspace.title"},
    {"page_receive_stock", "manager", "pages", "nav.receiveStock"},
    {"page_reorder", "manager", "pages", "reorder.title"},
    {"page_customers", "cashier", "pages", "nav.customers"},
    {"page_reports", "manager", "pages", "nav.reports"},
    {"page_shifts", "cashier", "pages", "nav.shifts"},
    {"page_attention", "admin", "pages", "nav.attention"},
    {"page_settings", "manager", "pages", "nav.settings"},
    {"void_item", "supervisor", "checkout", "access.actions.void_item"},
    {"cart_discount", "admin", "checkout", "access.actions.cart_discount"},
    {"line_discount", "admin", "checkout", "access.actions.line_discount"},
    {"price_override", "supervisor", "checkout", "access.actions.price_override"},
    {"refund_sale", "cashier", "checkout", "access.actions.refund_sale"},
    {"archive_sale", "cashier", "checkout", "access.actions.archive_sale"},
    {"open_drawer", "supervisor", "operations", "access.actions.open_drawer"},
    {"close_shift", "cashier", "operations", "access.actions.close_shift"},
    {"manage_inventory", "manager", "operations", "access.actions.manage_inventory"},
    {"manage_product_lifecycle", "admin", "operations", "access.actions.manage_product_lifecycle"},
    {"manage_customers", "supervisor", "operations", "access.actions.manage_customers"},
    {"manage_suppliers", "manager", "operations", "access.actions.manage_suppliers"},
    {"manage_supplier_payments", "manager", "operations", "access.actions.manage_supplier_payments"},
    {"view_reports", "manager", "reporting", "access.actions.view_reports"},
    {"z_report", "manager", "reporting", "access.actions.z_report"},
    {"view_admin_attention", "admin", "reporting", "access.actions.view_admin_attention"},
    {"manage_employees", "admin", "", ""},
    {"manage_data", "admin", "", ""},
    {"page_expenses", "admin", "", ""},
    {"manage_expenses", "admin", "", ""},
}};

// No policy grants these to anyone but an administrator.
bool is_admin_only_permission(std::string_view key);
// The 27 keys an employee's denied list may hold.
bool is_configurable_permission(std::string_view key);

// The permission rule as one query over `employees` and `permissions`.
// Failure: "Read permission: " + the database's text.
Result<bool> has_permission(sqlite3* db, std::string_view employee_id, std::string_view key);
// The same on statements the caller keeps (see common/stmt_cache.hpp); the
// statement may be left on its row until the caller resets its cache.
Result<bool> has_permission(StatementCache& statements, std::string_view employee_id, std::string_view key);

// The session guard, then the rule for the session's employee on `db`, then
// the guard again so a session that ended during the query is not granted.
// Failures: the session texts, "Read permission: ...", "Permission required: <key>".
Result<> require_permission(DataAccessGrant& grant, const std::optional<std::string>& token, sqlite3* db,
                            std::string_view key);

// Resolves the business database path; its refusals ("Choose this PC role
// before opening the database", "The store service owns the business
// database") pass through unchanged. An empty function means the real one:
// business_database_path(application_data_dir()).
using BusinessDatabasePath = std::function<Result<std::filesystem::path>()>;
Result<std::filesystem::path> resolve_business_database_path(const BusinessDatabasePath& path);

// Gate of backup, setup, synchronisation and consent commands: the session,
// then DbLock for reading while the database is opened and checked.
Result<> authorize_session_command(DataAccessGrant& grant, const std::optional<std::string>& token, DbLock& db_lock,
                                   const BusinessDatabasePath& business_database_path, std::string_view key);

// The session's role as recorded at login must be admin; the database is not read.
Result<SessionIdentity> require_admin(DataAccessGrant& grant, const std::optional<std::string>& token);

}  // namespace vpos
