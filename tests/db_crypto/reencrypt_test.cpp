// Re-encryption and the exit sequence: what they leave behind, what they
// refuse, and that they never encrypt over the real image with something that
// is not the shop's database.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/reencrypt.hpp"
#include "db_crypto/retired_file.hpp"
#include "shop_db.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {
const EncryptionKey kKey{"9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d"};

// A running standalone PC: pos.db (with rows still in its WAL), its image
// and the marker naming that image.
void running_pc(const fs::path& d, int in_db, int in_wal) {
  // The image gets only the in_db items, so it is behind the live database by the in_wal ones. The
  // marker must come after it because it is computed from the image on disk.
  make_image(d, kKey.secret, in_db);
  ASSERT_TRUE(write_recovery_marker(d));
  make_crashed_db(d, in_db, in_wal);
}

// Decrypts into a directory of its own, because these tests compare complete listings of the data
// directory. It returns -1, which matches no count, if the image does not decrypt.
long image_items(const fs::path& dir) {
  auto plain = decrypt_with_secret(kKey.secret, read_bytes(dir / "pos.db.enc"));
  if (!plain) return -1;
  TempDir t;
  write_bytes(t / "c.db", *plain);
  return item_count(t / "c.db");
}

// Maps every name to its bytes, so that one comparison catches added, removed and changed files
// alike. It expects a directory that holds only regular files.
std::map<std::string, Bytes> snapshot(const fs::path& d) {
  std::map<std::string, Bytes> m;
  for (auto& n : listing(d)) m[n] = read_bytes(d / n);
  return m;
}
}  // namespace

TEST(ExitSequence, LeavesOnlyTheNewImageAndMarker) {
  TempDir dir;
  running_pc(dir.path(), 2, 3);
  DbLock lock;
  StartupWarning warning;
  std::ostringstream err;
  run_exit_sequence(kKey, lock, warning, dir.path(), err);
  EXPECT_EQ(err.str(), "");
  // The plaintext and both side files are gone: at rest the shop exists only in encrypted form.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"pos.db.enc", "pos.db.runtime-recovery"}));
  // Two items from pos.db and three from its journal. Encrypting pos.db without the checkpoint
  // would have lost the three.
  EXPECT_EQ(image_items(dir.path()), 5);
  EXPECT_EQ(read_text(dir / "pos.db.runtime-recovery"), *runtime_recovery_fingerprint(dir.path()));
}

TEST(ExitSequence, CasesThatTouchNothing) {
  struct Row {
    std::string what;
    std::function<void(const fs::path&)> setup;
    // When true, the loop sets a warning before the exit, which is how a failed recovery is
    // signalled.
    bool recovery_pending;
    std::string err;
  };
  const std::string pending = "[VorthanePOS] Exit during database recovery \xE2\x80\x94 preserving recovery files\n";
  std::vector<Row> rows = {
      {"recovery pending", [](const fs::path& d) { running_pc(d, 1, 2); }, true, pending},
      {"role not chosen, no files", [](const fs::path&) {}, false, ""},
      {"register PC",
       [](const fs::path& d) {
         running_pc(d, 1, 1);
         // The directory otherwise looks like a standalone PC ready for encryption. This file
         // alone must make the exit leave it untouched, and without a message.
         write_text(d / "store-register.enc", "x");
       },
       false, ""},
      // A start that failed to decrypt left only the image: the checkpoint has
      // no file to open, and no empty pos.db may be created by trying.
      {"image without plaintext", [](const fs::path& d) { make_image(d, kKey.secret, 2); }, false,
       "[VorthanePOS] WAL checkpoint failed \xE2\x80\x94 skipping re-encrypt; pos.db.enc preserved\n"},
      {"empty plaintext beside the real image",
       [](const fs::path& d) {
         make_image(d, kKey.secret, 2);
         ASSERT_TRUE(write_recovery_marker(d));
         // SQLite opens a zero-length file as a valid empty database, so the checkpoint does not
         // stop this case. The content check has to, or an empty database would replace the
         // two-item image.
         write_text(d / "pos.db", "");
       },
       false,
       "[VorthanePOS] Exit encryption failed \xE2\x80\x94 preserving live database: The runtime database is not a "
       "VorthanePOS database\n"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    row.setup(dir.path());
    auto before = snapshot(dir.path());
    DbLock lock;
    StartupWarning warning;
    if (row.recovery_pending) warning.set("Database recovery required. Preserved x. Cause: y");
    std::ostringstream err;
    run_exit_sequence(kKey, lock, warning, dir.path(), err);
    EXPECT_EQ(err.str(), row.err);
    // Compares names and contents, so a rewritten image or a journal folded in on the way to a
    // refusal would show.
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  DbLock lock;
  StartupWarning warning;
  std::ostringstream err;
  // With no data directory there is nothing to encrypt, and the exit stays silent. The command
  // tested below reports the same condition as an error.
  run_exit_sequence(kKey, lock, warning, Result<fs::path>(fail("HOME is not set")), err);
  EXPECT_EQ(err.str(), "");
}

TEST(ReencryptDb, RefreshesImageAndPlaintext) {
  TempDir dir;
  running_pc(dir.path(), 1, 4);
  // Kept so that the test can prove the marker was rewritten for the new image.
  std::string old_marker = read_text(dir / "pos.db.runtime-recovery");
  DbLock lock;
  StartupWarning warning;
  auto r = reencrypt_db(kKey, lock, warning, dir.path());
  ASSERT_TRUE(r) << r.error().message;
  // The command has no value to return, so success is a JSON null.
  EXPECT_TRUE(r->is_null());
  // Unlike the exit sequence, this keeps pos.db for the running program. Only the journal's side
  // files disappear.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"pos.db", "pos.db.enc", "pos.db.runtime-recovery"}));
  EXPECT_EQ(image_items(dir.path()), 5);
  EXPECT_EQ(item_count(dir / "pos.db"), 5);
  EXPECT_NE(read_text(dir / "pos.db.runtime-recovery"), old_marker);
  EXPECT_EQ(read_text(dir / "pos.db.runtime-recovery"), *runtime_recovery_fingerprint(dir.path()));
  // The next start is a crash-free normal one.
  EXPECT_FALSE(recover_runtime_database(dir.path(), kKey));
}

// The image and plaintext it replaced are let go of after the command, on a
// thread of their own: once that is done, no descriptor of this process is
// left on a removed file of the data directory.
TEST(ReencryptDb, LetsGoOfTheFilesItReplaced) {
  TempDir dir;
  running_pc(dir.path(), 2, 3);
  // On Linux the link of an open descriptor whose file was removed ends in " (deleted)". Such
  // targets under the data directory are replaced files that are still held open.
  auto held_removed = [&] {
    std::vector<std::string> held;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      // A descriptor can be closed between listing it and reading its link. The error code skips
      // that entry instead of throwing.
      std::error_code ec;
      std::string target = fs::read_symlink(e.path(), ec).string();
      if (!ec && target.starts_with(dir.path().string()) && target.ends_with(" (deleted)")) held.push_back(target);
    }
    return held;
  };
  DbLock lock;
  StartupWarning warning;
  // The second round replaces the files the first one produced, not those of the fixture, so a
  // descriptor kept from round to round would show.
  for (int round = 0; round < 2; ++round) {
    auto r = reencrypt_db(kKey, lock, warning, dir.path());
    ASSERT_TRUE(r) << r.error().message;
    // The closing happens on another thread, so looking earlier would race with it.
    wait_for_background_closes();
    EXPECT_EQ(held_removed(), std::vector<std::string>{}) << "round " << round;
  }
  EXPECT_EQ(item_count(dir / "pos.db"), 5);
  EXPECT_EQ(image_items(dir.path()), 5);
}

TEST(ReencryptDb, Refusals) {
  // Shared by all the cases below, so a refusal that kept the lock would hold up the next call.
  DbLock lock;
  {
    TempDir dir;
    running_pc(dir.path(), 1, 1);
    write_text(dir / "store-register.enc", "x");
    auto before = snapshot(dir.path());
    StartupWarning warning;
    auto r = reencrypt_db(kKey, lock, warning, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The store service owns database snapshots");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  {
    TempDir dir;
    running_pc(dir.path(), 1, 1);
    auto before = snapshot(dir.path());
    StartupWarning warning;
    warning.set("Database recovery required. Preserved x. Cause: y");
    auto r = reencrypt_db(kKey, lock, warning, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Database recovery required");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  {
    TempDir dir;
    // An image without a plaintext, as after a failed start. Opening pos.db for the checkpoint
    // must not create it, or an empty database would stand beside the real image.
    make_image(dir.path(), kKey.secret, 1);
    auto before = snapshot(dir.path());
    StartupWarning warning;
    auto r = reencrypt_db(kKey, lock, warning, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "WAL checkpoint failed \xE2\x80\x94 skipping re-encrypt");
    EXPECT_EQ(snapshot(dir.path()), before);  // no pos.db was created
  }
  StartupWarning warning;
  auto r = reencrypt_db(kKey, lock, warning, Result<fs::path>(fail("HOME is not set")));
  EXPECT_EQ(r.error().message, "Failed to get app data dir: HOME is not set");
}

TEST(ReencryptDb, WaitsForTheLockHolderAndRechecksTheWarning) {
  TempDir dir;
  running_pc(dir.path(), 1, 1);
  DbLock lock;
  StartupWarning warning;
  // Taken before the thread starts, so the command is bound to wait.
  auto held = lock.write();
  std::atomic<bool> done{false};
  Result<json> result;
  std::thread t([&] {
    result = reencrypt_db(kKey, lock, warning, dir.path());
    done = true;
  });
  // Waits until the command is queued on the lock. If the warning were set before the command had
  // started, a single check at its beginning would be enough to pass the test.
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  EXPECT_FALSE(done);
  // A restore that failed while the command waited sets the warning.
  warning.set("Database recovery required. Restore activation failed: x");
  // The warning is set before the release, so the command must look at it again once it holds the
  // lock.
  held.release();
  t.join();
  // Reading result without a lock is sound here because join has ended the thread that wrote it.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Database recovery required");
}

TEST(CheckpointWal, RequiredFramesAndMissingFile) {
  TempDir dir;
  make_crashed_db(dir.path(), 1, 2);
  // A journal without frames fails when frames are required.
  {
    TempDir other;
    // A freshly made database has no journal frames to fold in. That is a failure when the caller
    // knows of a surviving journal, and fine otherwise.
    make_shop_db(other / "pos.db", 1);
    EXPECT_FALSE(checkpoint_wal(other / "pos.db", true));
    EXPECT_TRUE(checkpoint_wal(other / "pos.db", false));
  }
  EXPECT_TRUE(checkpoint_wal(dir / "pos.db", true));
  // A truncating checkpoint may leave an empty journal file behind, so both outcomes count as
  // done.
  EXPECT_TRUE(!fs::exists(dir / "pos.db-wal") || fs::file_size(dir / "pos.db-wal") == 0);
  EXPECT_FALSE(checkpoint_wal(dir / "missing.db", false));
  // The failed open must not leave an empty database at the path it was given.
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
}
