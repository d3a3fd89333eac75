// The restore command's gates: an administrator with manage_data, or anyone
// while a recovery is pending (the session is then revoked first, and a
// sign-in or a cleared recovery before activation stops the restore).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backup_fixture.hpp"
#include <thread>

#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/restore.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

struct RestoreShop : BackupShop {
  EncryptionKey key{"machine-of-this-pc"};
  StartupWarning warning;
  int rollbacks = 0;
  RestoreContext context;
  fs::path backup;

  RestoreShop() {
    context.key = &key;
    context.db_lock = &db_lock;
    context.warning = &warning;
    context.grant = &grant;
    context.rollback_frontend_transaction = [this] { ++rollbacks; };
    context.app_data_dir = app.app_data_dir;
    // A password backup of this shop with one more employee in it.
    sql("INSERT INTO employees (id, full_name, pin_hash, role, active, system_access, access_policy,"
        " denied_permissions, created_at, updated_at) VALUES ('e-restored', 'Huda', 'x', 'cashier', 1, 1, 'role',"
        " '[]', 't', 't')");
    backup = elsewhere / "shop.vorthane-backup";
    auto r = backup_database(app, backup.string(), "recovery words", std::nullopt, token);
    if (!r) throw std::runtime_error(r.error().message);
    sql("DELETE FROM employees WHERE id = 'e-restored'");
  }

  long employees() {
    auto db = sqlite_connect(data / "pos.db");
    return long(**sqlite_query_int(db->get(), "SELECT COUNT(*) FROM employees"));
  }
};

}  // namespace

TEST(RestoreCommand, AdministratorRestoresAndEveryoneSignsInAgain) {
  RestoreShop shop;
  EXPECT_EQ(restore_database(shop.context, (shop.elsewhere / "none").string(), "recovery words", std::nullopt,
                             shop.token)
                .error()
                .message,
            "The selected backup file could not be found");
  EXPECT_EQ(restore_database(shop.context, shop.elsewhere.path().string(), "recovery words", std::nullopt, shop.token)
                .error()
                .message,
            "The selected backup file could not be found");
  EXPECT_EQ(restore_database(shop.context, shop.backup.string(), std::nullopt, std::nullopt, shop.token).error().message,
            "Backup recovery password required");
  shop.sign_in("e-manager", "manager");
  EXPECT_EQ(restore_database(shop.context, shop.backup.string(), "recovery words", std::nullopt, shop.token)
                .error()
                .message,
            "Administrator authorization required");
  shop.sign_in("e-admin", "admin");
  EXPECT_EQ(shop.employees(), 2);

  auto r = restore_database(shop.context, shop.backup.string(), "recovery words", std::nullopt, shop.token);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(shop.employees(), 3);
  std::lock_guard l(shop.grant.mutex);
  EXPECT_FALSE(shop.grant.session) << "the restore signs everyone out";
}

TEST(RestoreCommand, RecoveryModeNeedsNoSessionAndStopsWhenTheContextChanges) {
  RestoreShop shop;
  shop.warning.set("Database recovery required");
  // No token at all: allowed, and the signed-in session is revoked at once.
  auto r = restore_database(shop.context, shop.backup.string(), "wrong words", std::nullopt, std::nullopt);
  EXPECT_EQ(r.error().message, "Backup could not be unlocked. Check the recovery password or file.");
  EXPECT_EQ(shop.rollbacks, 1);
  {
    std::lock_guard l(shop.grant.mutex);
    EXPECT_FALSE(shop.grant.session);
  }
  EXPECT_TRUE(shop.warning.get()) << "a failed restore leaves the recovery pending";

  r = restore_database(shop.context, shop.backup.string(), "recovery words", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(shop.employees(), 3);
  EXPECT_FALSE(shop.warning.get());
}

TEST(RestoreCommand, SignInOrClearedRecoveryBeforeActivationStopsIt) {
  for (bool sign_in : {true, false}) {
    SCOPED_TRACE(sign_in ? "someone signed in" : "recovery cleared");
    RestoreShop shop;
    shop.warning.set("Database recovery required");
    // The change happens while the restore waits for the write side of DbLock.
    auto reader = std::make_unique<DbLock::Guard>(shop.db_lock.read());
    std::thread changer([&] {
      while (shop.db_lock.waiting() == 0) std::this_thread::yield();
      if (sign_in)
        shop.sign_in("e-admin", "admin");
      else
        shop.warning.clear();
      reader.reset();
    });
    auto r = restore_database(shop.context, shop.backup.string(), "recovery words", std::nullopt, std::nullopt);
    changer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Recovery context changed");
    EXPECT_EQ(shop.employees(), 2);
    for (auto& e : fs::directory_iterator(shop.data.path()))
      EXPECT_FALSE(is_portable_snapshot_temp(e.path().filename().string())) << e.path();
  }
}
