// Start-up and exit of a main PC: the database files in its data directory
// belong to the store server running beside the desktop program.
#include <gtest/gtest.h>

#include <fstream>

#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/db_files.hpp"
#include "lib/app_setup.hpp"
#include "lib/desktop.hpp"
#include "lib/setup_states.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"
#include "startup_fixture.hpp"

namespace vpos {
namespace {

namespace fs = std::filesystem;

class MainPcStartup : public StartupFixture {
 protected:
  void SetUp() override {
    StartupFixture::SetUp();
    fs::create_directories(dir);
  }

  // A migrated plaintext pos.db, as a running store (or a running
  // standalone program) keeps it.
  void make_live_database() {
    auto db = sqlite_open(dir / "pos.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(run_migrations(db->get()));
  }
};

TEST_F(MainPcStartup, ExitLeavesTheRunningStoresDatabaseAlone) {
  make_live_database();
  const std::string before = slurp(dir / "pos.db");
  std::ofstream(dir / "store-main.json") << R"({"version":1,"adopt":true})";
  // A leftover snapshot makes start-up take store.lock for its sweep.
  std::ofstream(dir / "pos.db.portable-snapshot-0193b7e2.tmp-41-77") << "plaintext";

  auto r = run_startup(states, options, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->end, StartupEnd::RoleNotChosen) << "not joined yet: no local database is opened";
  // This test program has no store component beside it.
  EXPECT_EQ(states.try_get<StoreSetupRuntime>()->get(), "setup_server_package_missing");
  EXPECT_TRUE(take_store_lock(dir)) << "the store server must find store.lock free";

  on_run_exit(states);
  ASSERT_TRUE(fs::exists(dir / "pos.db"));
  EXPECT_EQ(slurp(dir / "pos.db"), before);
  EXPECT_FALSE(fs::exists(dir / "pos.db.enc"));
}

TEST_F(MainPcStartup, AStandalonePcTurnedMainSealsItsOwnDatabaseAtTheRestart) {
  make_sealed_database(machine_uid());
  auto r = run_startup(states, options, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->end, StartupEnd::Standalone);
  // Main-PC setup ran during this run; the restart follows.
  std::ofstream(dir / "store-main.json") << R"({"version":1,"adopt":true})";
  ASSERT_TRUE(fs::exists(dir / "pos.db"));
  on_run_exit(states);
  EXPECT_FALSE(fs::exists(dir / "pos.db"));
  EXPECT_TRUE(fs::exists(dir / "pos.db.enc")) << "sealed from this run's pos.db";
}

}  // namespace
}  // namespace vpos
