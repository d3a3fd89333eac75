/*
 * Checks who may do what, against a migrated database and a JSON case table. The first tests
 * compare the permission keys and call has_permission directly for each employee and key. The
 * PermissionGates tests then add a session: a token is checked against the grant, and the
 * employee's rights are read from the database. They also pin which failure is reported first and
 * what happens when a role or session changes along the way.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/canonical_json.hpp"
#include "pos_auth/auth_fixture.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {
namespace {

using testing::AuthDatabase;
using testing::EmployeeRow;

json load_cases() {
  // The path is built from a source directory macro, so the test does not depend on the working
  // directory.
  std::ifstream in(std::string(VORTHANE_SOURCE_DIR) + "/tests/data/permission_cases.json");
  return json::parse(in);
}

TEST(PermissionTable, MigrationsSeedExactlyTheSharedKeysAndMinimumRoles) {
  AuthDatabase db;
  const json cases = load_cases();
  // Comparing sets of key and role pairs ignores order, yet a missing key, an extra key or a
  // changed minimum role makes them differ.
  std::set<std::pair<std::string, std::string>> expected, seeded, compiled;
  for (const auto& p : cases["permissions"]) expected.emplace(p["key"], p["min_role"]);
  auto stmt = Stmt::prepare(db.db(), "SELECT key, min_role FROM permissions");
  ASSERT_TRUE(stmt.has_value());
  while (*stmt->step()) seeded.emplace(stmt->text(0), stmt->text(1));
  for (const auto& k : kPermissionKeys) compiled.emplace(std::string(k.key), std::string(k.min_role));
  // Pins the size as well, since three empty sets would also be equal.
  EXPECT_EQ(expected.size(), 31u);
  EXPECT_EQ(seeded, expected);
  EXPECT_EQ(compiled, expected);
  int configurable = 0;
  // Each configurable key adds one, so 27 of the 31 count and four do not.
  for (const auto& k : kPermissionKeys) configurable += is_configurable_permission(k.key);
  EXPECT_EQ(configurable, 27);
}

// Every key of the table (and a few that are not in it) for every employee of
// the shared case table: the same matrix the UI evaluator is checked against.
TEST(HasPermission, MatchesTheSharedMatrix) {
  AuthDatabase db;
  const json cases = load_cases();
  for (const auto& e : cases["employees"]) {
    // Name and PIN hash keep their defaults. A JSON null in deleted_at becomes an empty optional,
    // because converting null to a string would throw.
    db.insert(EmployeeRow{
        .id = e["id"],
        .role = e["role"],
        .active = e["active"],
        .system_access = e["system_access"],
        .access_policy = e["access_policy"],
        .denied_permissions = e["denied_permissions"],
        .deleted_at = e["deleted_at"].is_null() ? std::nullopt : std::optional<std::string>(e["deleted_at"])});
  }
  std::vector<std::string> keys;
  for (const auto& p : cases["permissions"]) keys.push_back(p["key"]);
  for (const auto& k : cases["unknown_keys"]) keys.push_back(k);
  for (const auto& e : cases["employees"]) {
    // The case table lists only what is granted. A key absent from this set, known or not, must
    // come back as false.
    std::set<std::string> granted(e["granted"].begin(), e["granted"].end());
    for (const auto& key : keys) {
      auto held = has_permission(db.db(), e["id"].get<std::string>(), key);
      ASSERT_TRUE(held.has_value()) << held.error().message;
      EXPECT_EQ(*held, granted.count(key) == 1) << e["label"] << " / " << key;
    }
  }
  // An employee who does not exist is an ordinary refusal, not an error.
  auto nobody = has_permission(db.db(), "no-such-employee", "page_checkout");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(*nobody);
}

TEST(HasPermission, ReportsDatabaseFailures) {
  testing::TempDir dir;
  // The file is created but no migration runs, so the lookup meets a missing table. That must
  // surface as an error and not as a plain false.
  auto db = sqlite_open(dir / "empty.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  auto r = has_permission(db->get(), "e", "page_checkout");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("Read permission: no such table")) << r.error().message;
}

// gtest builds a new fixture object for each test, so every test starts with its own database, the
// two employees below and no open session.
class PermissionGates : public ::testing::Test {
 protected:
  void SetUp() override {
    db.insert(EmployeeRow{.id = "mgr", .role = "manager"});
    db.insert(EmployeeRow{.id = "adm", .role = "admin"});
  }
  // The role passed in goes to the grant without a look at the employees table, so a session's
  // role and the stored role can differ.
  std::string sign_in(const std::string& id, const std::string& role) {
    auto gen = begin_authentication(grant);
    return *open_session_if_current(grant, *gen, id, role);
  }
  AuthDatabase db;
  DataAccessGrant grant;
};

TEST_F(PermissionGates, RequirePermissionChecksSessionThenDatabase) {
  EXPECT_EQ(require_permission(grant, std::nullopt, db.db(), "view_reports").error().message, kSessionRequired);
  std::string token = sign_in("mgr", "manager");
  EXPECT_TRUE(require_permission(grant, token, db.db(), "view_reports").has_value());
  EXPECT_EQ(require_permission(grant, token, db.db(), "manage_employees").error().message,
            "Permission required: manage_employees");
  // An empty token is refused even while a valid session is open.
  EXPECT_EQ(require_permission(grant, std::string(), db.db(), "view_reports").error().message, kSessionRequired);
}

TEST_F(PermissionGates, DemotionShowsInRequirePermissionButNotInRequireAdmin) {
  std::string token = sign_in("adm", "admin");
  EXPECT_TRUE(require_permission(grant, token, db.db(), "manage_data").has_value());
  // Only the row changes; the session keeps the role it was opened with. require_permission reads
  // the row and refuses, while require_admin is given no database and still accepts the session.
  db.exec("UPDATE employees SET role = 'cashier' WHERE id = 'adm'");
  EXPECT_EQ(require_permission(grant, token, db.db(), "manage_data").error().message,
            "Permission required: manage_data");
  auto admin = require_admin(grant, token);
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ(admin->employee_id, "adm");

  std::string mgr = sign_in("mgr", "manager");
  EXPECT_EQ(require_admin(grant, mgr).error().message, "Administrator authorization required");
  // The manager's sign-in replaced the administrator's session, so the old token now fails as a
  // missing session and not as a missing role.
  EXPECT_EQ(require_admin(grant, token).error().message, kSessionRequired);
}

TEST_F(PermissionGates, SessionEndingDuringTheQueryIsNotAGrant) {
  std::string token = sign_in("mgr", "manager");
  // Revoke from inside the query, as a concurrent sign-out would.
  struct Ctx {
    DataAccessGrant* grant;
    bool fired = false;
  } ctx{&grant};
  // With a step of 1, SQLite calls the handler while the query's instructions run. The fired flag
  // limits it to one revoke, and returning 0 lets the query continue; a non-zero value would
  // interrupt it and yield a database error instead.
  sqlite3_progress_handler(
      db.db(), 1,
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (!c->fired) invalidate_data_access_grants(*c->grant);
        c->fired = true;
        return 0;
      },
      &ctx);
  auto r = require_permission(grant, token, db.db(), "view_reports");
  // The handler holds a pointer to the local ctx, while the connection belongs to the fixture and
  // outlives it, so it is removed here.
  sqlite3_progress_handler(db.db(), 0, nullptr, nullptr);
  EXPECT_TRUE(ctx.fired);
  ASSERT_FALSE(r.has_value());
  // The manager does hold view_reports, so this refusal shows that the session is checked again
  // after the query.
  EXPECT_EQ(r.error().message, kSessionRequired);
}

TEST_F(PermissionGates, AuthorizeSessionCommandOpensTheBusinessDatabase) {
  DbLock lock;
  std::string token = sign_in("mgr", "manager");
  // The command receives a function that yields the path, not an open connection; here it points
  // at the fixture's own file.
  BusinessDatabasePath path = [&]() -> Result<std::filesystem::path> { return db.path(); };
  EXPECT_TRUE(authorize_session_command(grant, token, lock, path, "view_reports").has_value());
  EXPECT_EQ(authorize_session_command(grant, token, lock, path, "manage_data").error().message,
            "Permission required: manage_data");

  // A failure to resolve the path must reach the caller with its message unchanged.
  BusinessDatabasePath refused = []() -> Result<std::filesystem::path> {
    return fail("The store service owns the business database");
  };
  EXPECT_EQ(authorize_session_command(grant, token, lock, refused, "view_reports").error().message,
            "The store service owns the business database");

  testing::TempDir elsewhere;
  // The directory exists but the file does not. Opening with a create flag would succeed and leave
  // an empty database behind, which the last check rules out.
  BusinessDatabasePath missing = [&]() -> Result<std::filesystem::path> { return elsewhere / "pos.db"; };
  auto r = authorize_session_command(grant, token, lock, missing, "view_reports");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("Open permission database: ")) << r.error().message;
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "pos.db"));  // never created

  // The session comes first: no path is resolved without one.
  bool resolved = false;
  // Records whether it was called, since the error message alone would not show that the path was
  // left unresolved.
  BusinessDatabasePath spy = [&]() -> Result<std::filesystem::path> {
    resolved = true;
    return db.path();
  };
  EXPECT_EQ(authorize_session_command(grant, std::nullopt, lock, spy, "view_reports").error().message,
            kSessionRequired);
  EXPECT_FALSE(resolved);
}

}  // namespace
}  // namespace vpos
