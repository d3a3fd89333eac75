// Main-PC setup on fresh and standalone data directories: the checks, the
// recovery key file, and store-main.json written last.
#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "db_crypto/backup_key_file.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/crypto.hpp"
#include "migrations/migrations.hpp"
#include "package_fixture.hpp"
#include "store_client/main_setup.hpp"

namespace vpos {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

const std::string kSecret = "main setup test secret";
const std::optional<std::string> kToken = std::string("admin-token");

class MainSetup : public ::testing::Test {
 protected:
  MainSetup() : env{grant, db_lock, [this](const fs::path& d) { return install(d); }, kSecret} {}

  // A standalone PC's running database with an administrator signed in.
  void make_shop() {
    auto db = sqlite_open(dir / "pos.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(run_migrations(db->get()));
    sql("INSERT INTO employees (id, full_name, pin_hash, role, active, system_access, access_policy,"
        " denied_permissions, created_at, updated_at) VALUES"
        " ('e-admin', 'Mona', 'x', 'admin', 1, 1, 'role', '[]', 't', 't'),"
        " ('e-manager', 'Sami', 'x', 'manager', 1, 1, 'role', '[]', 't', 't')");
    sign_in("e-admin", "admin");
  }
  void sign_in(const std::string& employee, const std::string& role) {
    std::lock_guard l(grant.mutex);
    grant.session = SessionIdentity{employee, role, *kToken};
  }
  void sql(const std::string& text) {
    auto db = sqlite_connect(dir / "pos.db");
    ASSERT_TRUE(db);
    auto r = sqlite_exec(db->get(), text);
    ASSERT_TRUE(r) << r.error().message << " in " << text;
  }
  Result<void> setup(std::string password = "recovery words", std::optional<std::string> token = kToken) {
    return store_setup_main(dir, password, token, env);
  }
  Result<fs::path> install(const fs::path& d) {
    ++installs;
    if (on_install) on_install();
    if (install_failure) return fail(*install_failure);
    return d / "store-server" / "x" / "vorthane-store";
  }

  testing::TempDir home;
  fs::path dir = home.path();
  DataAccessGrant grant;
  DbLock db_lock;
  MainSetupEnv env;
  int installs = 0;
  std::optional<std::string> install_failure;
  std::function<void()> on_install;
};

TEST_F(MainSetup, AFreshPcNeedsNoSessionAndBecomesMainWithoutAdoption) {
  ASSERT_TRUE(setup("recovery words", std::nullopt));
  EXPECT_EQ(slurp(dir / "store-main.json"), R"({"version":1,"adopt":false})");
  EXPECT_EQ(installs, 1);
  auto key = read_backup_key_file(dir / "store-backup-key.enc", kSecret);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->key, derive_backup_key("recovery words", key->salt).value());
  auto again = setup();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "setup_already_configured");
}

TEST_F(MainSetup, AStandalonePcIsAdoptedByItsAdministratorOnly) {
  make_shop();
  sql("INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at, deleted_at)"
      " VALUES ('s-old', 'e-admin', 't', 0, 'open', 't', 't', 't')");  // deleted: does not count
  sql("INSERT INTO settings (key, value) VALUES ('pending', 'x')");    // no character after "pending"
  ASSERT_TRUE(setup()) << "administrator signed in, nothing open";
  EXPECT_EQ(slurp(dir / "store-main.json"), R"({"version":1,"adopt":true})");
}

TEST_F(MainSetup, RefusalsLeaveThePcInItsRole) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> token;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a register PC", [&] { spit(dir / "store-register.enc", "x"); }, kToken, "setup_already_configured"},
      {"a pending join", [&] { spit(dir / "store-join.enc", "x"); }, kToken, "setup_pending_pairing"},
      {"a leftover request journal", [&] { spit(dir / "store-requests.enc", "x"); }, std::nullopt,
       "setup_existing_data"},
      {"data without a token", [&] { make_shop(); }, std::nullopt, "Administrator authorization required"},
      {"data with a manager signed in",
       [&] {
         make_shop();
         sign_in("e-manager", "manager");
       },
       kToken, "Administrator authorization required"},
      {"data with another session's token", [&] { make_shop(); }, std::string("stale-token"),
       "Authenticated session required"},
      {"an open shift",
       [&] {
         make_shop();
         sql("INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at)"
             " VALUES ('s1', 'e-admin', 't', 0, 'open', 't', 't')");
       },
       kToken, "setup_close_shifts"},
      {"a pending setting",
       [&] {
         make_shop();
         sql("INSERT INTO settings (key, value) VALUES ('pending_cart', '{}')");
       },
       kToken, "setup_close_shifts"},
      {"a LAN peer",
       [&] {
         make_shop();
         sql("INSERT INTO lan_sync_peers (peer_terminal_id, endpoint, invite_id, secret, terminal_code, created_at)"
             " VALUES ('p', '10.0.0.2:1', 'i', 's', 2, 't')");
       },
       kToken, "setup_existing_peers"},
      {"the administrator signed out during the install",
       [&] {
         make_shop();
         on_install = [&] {
           std::lock_guard l(grant.mutex);
           grant.session.reset();
         };
       },
       kToken, "Authenticated session required"},
      {"the install failing", [&] { install_failure = "setup_server_package_missing"; }, std::nullopt,
       "setup_server_package_missing"},
      {"a password too short", [] {}, std::nullopt, "The backup recovery password must be at least 3 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    {
      std::lock_guard l(grant.mutex);
      grant.session.reset();
    }
    install_failure.reset();
    on_install = nullptr;
    c.arrange();
    auto r = setup(std::string(c.what) == std::string("a password too short") ? "ab" : "recovery words", c.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.failure);
    EXPECT_FALSE(fs::exists(dir / "store-main.json"));
  }
}

TEST_F(MainSetup, ALaterAttemptMustUseTheSamePassword) {
  install_failure = "setup_server_package_invalid";
  ASSERT_FALSE(setup("first words", std::nullopt));
  ASSERT_TRUE(fs::exists(dir / "store-backup-key.enc")) << "the key file stays after a failed install";
  const std::string kept = slurp(dir / "store-backup-key.enc");
  install_failure.reset();

  auto changed = setup("other words", std::nullopt);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "setup_recovery_password_changed");
  ASSERT_TRUE(setup("first words", std::nullopt));
  EXPECT_EQ(slurp(dir / "store-backup-key.enc"), kept) << "accepted, not rewritten";

  // Key files that are not what setup wrote.
  struct Case {
    const char* what;
    std::string plaintext;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a 15-byte salt", "[\"" + std::string(64, 'a') + "\",\"" + std::string(30, '0') + "\"]",
       "Invalid recovery salt"},
      {"a salt that is no hex", "[\"" + std::string(64, 'a') + "\",\"" + std::string(32, 'z') + "\"]",
       "Invalid recovery salt"},
      {"three strings", R"(["a","b","c"])", "Invalid backup recovery key"},
      {"an object", R"({"key":"a"})", "Invalid backup recovery key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    auto sealed =
        encrypt_with_secret(kSecret, reinterpret_cast<const uint8_t*>(c.plaintext.data()), c.plaintext.size());
    spit(dir / "store-backup-key.enc", std::string(sealed->begin(), sealed->end()));
    auto r = setup("first words", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.failure);
  }
}

TEST_F(MainSetup, RetryRunsTheInstallAndThenThePlanOnAMainPcOnly) {
  std::vector<std::string> steps;
  auto plan = [&](const fs::path&) -> Result<void> {
    steps.push_back("plan");
    return fail("setup_server_start_failed");
  };
  on_install = [&] { steps.push_back("install"); };
  auto refused = store_setup_retry(dir, env.install, plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Main PC required");
  EXPECT_TRUE(steps.empty());

  ASSERT_TRUE(setup("recovery words", std::nullopt));
  steps.clear();
  auto failed = store_setup_retry(dir, env.install, plan);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "setup_server_start_failed");
  EXPECT_EQ(steps, (std::vector<std::string>{"install", "plan"}));

  install_failure = "setup_server_package_invalid";
  steps.clear();
  auto not_installed = store_setup_retry(dir, env.install, plan);
  ASSERT_FALSE(not_installed);
  EXPECT_EQ(not_installed.error().message, "setup_server_package_invalid");
  EXPECT_EQ(steps, (std::vector<std::string>{"install"})) << "no plan without an install";
}

}  // namespace
}  // namespace vpos
