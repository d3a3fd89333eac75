// What the start-up tests stand on: a private data home per test (HOME and
// XDG_DATA_HOME in a temporary directory, the maker's API pointed at a port
// nothing answers on), the program's data directory path inside it, fresh
// managed states with their initial values and start-up options without the
// crash hook. The background work a test started is stopped and the working
// directory restored after it. The data directory itself is not made: a
// test of a first start needs it absent.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/background_tasks.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/db_files.hpp"
#include "lib/app_setup.hpp"
#include "lib/desktop.hpp"
#include "lib/setup_states.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"

namespace vpos {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class StartupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    setenv("VORTHANE_TEST_API_URL", "https://127.0.0.1:1", 1);
    dir = home_.path() / "data" / "com.vorthanetech.vorthanepos";
    register_initial_states(states, machine_uid());
    options.install_crash_hook = false;
  }
  // The background work a start-up began ends with its test, as it ends
  // with the program: a loop left running would outlive the objects it uses.
  void TearDown() override {
    EXPECT_TRUE(stop_background_work(states, std::chrono::minutes(2))) << "a background loop did not stop";
    allow_background_tasks();
    std::filesystem::current_path(cwd_);
  }

  // A migrated shop database at rest, as a closed program leaves it:
  // pos.db.enc sealed under the secret, with the recovery marker beside it.
  void make_sealed_database(const std::string& secret) {
    std::filesystem::create_directories(dir);
    std::filesystem::path staging = home_.path() / "staging.db";
    {
      auto db = sqlite_open(staging, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(db);
      ASSERT_TRUE(run_migrations(db->get()));
    }
    std::string plain = slurp(staging);
    auto sealed = encrypt_with_secret(secret, reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    ASSERT_TRUE(sealed);
    std::ofstream(dir / "pos.db.enc", std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
    ASSERT_TRUE(write_recovery_marker(dir));
    std::filesystem::remove(staging);
  }

  testing::TempDir home_;
  std::filesystem::path cwd_;
  std::filesystem::path dir;
  StateRegistry states;
  StartupOptions options;
};

}  // namespace vpos
