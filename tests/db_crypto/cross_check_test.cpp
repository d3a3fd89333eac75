// An independent implementation builds a data directory for a machine id; our
// start-up decrypts, verifies and migrates it; after the exit sequence the
// independent reader decrypts the new image to a valid database holding the
// original rows, and no plaintext is left.
#include <gtest/gtest.h>

#include <sstream>

#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/reencrypt.hpp"
#include "helpers.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;

TEST(CrossCheck, IndependentDirectoryStartsMigratesAndExitsReadable) {
  TempDir dir;
  const std::string machine = "d41d8cd98f00b204e9800998ecf8427e";
  const std::string script = fixture("data_directory.py").string();
  const std::string migrations = std::string(VORTHANE_SOURCE_DIR) + "/src/migrations";
  auto latest = schema_migrations().back().version;
  ASSERT_EQ(run_command("/usr/bin/python3 " + script + " build " + dir.path().string() + " " + machine + " " +
                        migrations + " 40"),
            "");
  ASSERT_EQ(listing(dir.path()), std::vector<std::string>{"pos.db.enc"});

  EncryptionKey key{machine};
  StartupWarning warning;
  std::ostringstream err;
  auto migrate = [](sqlite3* db) -> Result<> {
    VPOS_TRY(run_migrations(db));
    return {};
  };
  auto opened = start_database(dir.path(), key, warning, migrate, nullptr, err);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(*opened) << *warning.get();

  DbLock lock;
  run_exit_sequence(key, lock, warning, dir.path(), err);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"pos.db.enc", "pos.db.runtime-recovery"}));
  EXPECT_EQ(run_command("/usr/bin/python3 " + script + " read " + dir.path().string() + " " + machine),
            "\u0641\u0648\u0644 \u0645\u062f\u0645\u0633\nTea 250g\nRice 1kg\nversion=" + std::to_string(latest) +
                "\nintegrity=ok\n");
}
