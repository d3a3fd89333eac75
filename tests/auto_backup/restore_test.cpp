// The restore command's gates: an administrator with manage_data, or anyone
// while a recovery is pending (the session is then revoked first, and a
// sign-in or a cleared recovery before activation stops the restore).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "backup_fixture.hpp"
#include <thread>

#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/restore.hpp"
#include "support/child_progress.hpp"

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
  EXPECT_EQ(
      restore_database(shop.context, (shop.elsewhere / "none").string(), "recovery words", std::nullopt, shop.token)
          .error()
          .message,
      "The selected backup file could not be found");
  EXPECT_EQ(restore_database(shop.context, shop.elsewhere.path().string(), "recovery words", std::nullopt, shop.token)
                .error()
                .message,
            "The selected backup file could not be found");
  EXPECT_EQ(
      restore_database(shop.context, shop.backup.string(), std::nullopt, std::nullopt, shop.token).error().message,
      "Backup recovery password required");
  shop.sign_in("e-manager", "manager");
  EXPECT_EQ(
      restore_database(shop.context, shop.backup.string(), "recovery words", std::nullopt, shop.token).error().message,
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
      if (sign_in) shop.sign_in("e-admin", "admin");
      else shop.warning.clear();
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

// The program's own database, image or copies, in any of the forms a path
// can take, are never a backup to restore (nor a file to inspect): the
// restore would silently roll the shop back to its last image.
TEST(RestoreCommand, TheProgramsOwnFilesInAnyFormAreRefused) {
  RestoreShop shop;
  ASSERT_TRUE(encrypt_runtime_database(shop.key, shop.data.path()));
  fs::copy_file(shop.data / "pos.db.enc", shop.data / "pos.db.enc.bak");
  shop.sql(
      "INSERT INTO employees (id, full_name, pin_hash, role, active, system_access, access_policy,"
      " denied_permissions, created_at, updated_at) VALUES ('e-late', 'Late', 'x', 'cashier', 1, 1, 'role',"
      " '[]', 't', 't')");
  ASSERT_EQ(shop.employees(), 3);
  fs::create_directories(shop.data / "sub");
  fs::create_symlink(shop.data / "pos.db.enc", shop.elsewhere / "image-link.vorthane-backup");
  fs::create_directory_symlink(shop.data.path(), shop.elsewhere / "folder-link");
  const std::string inside = "Read backup: The file path lies inside the application's data directory";
  struct Case {
    std::string what, source, error;
  };
  const std::string image = (shop.data / "pos.db.enc").string();
  std::vector<Case> cases = {
      {"the image", image, inside},
      {"a copy of an earlier image", (shop.data / "pos.db.enc.bak").string(), inside},
      {"the live database", (shop.data / "pos.db").string(), inside},
      {"a link to the image", (shop.elsewhere / "image-link.vorthane-backup").string(), inside},
      {"through a linked folder", (shop.elsewhere / "folder-link" / "pos.db.enc").string(), inside},
      {"through the working directory", "/proc/self/cwd/pos.db.enc", inside},
      {"a parent step", (shop.data / "sub" / ".." / "pos.db.enc").string(), inside},
      {"a relative name", "pos.db.enc", "Read backup: The file path must be absolute"},
      {"a NUL byte", image + std::string("\0.vorthane-backup", 17), "Read backup: The file path contains a NUL byte"},
  };
  // The desktop works in its data directory.
  const fs::path was = fs::current_path();
  fs::current_path(shop.data.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto restored = restore_database(shop.context, c.source, std::nullopt, std::nullopt, shop.token);
    EXPECT_EQ(restored ? std::string("restored") : restored.error().message, c.error);
    auto inspected = inspect_database_backup(c.source, shop.data.path());
    EXPECT_EQ(inspected ? *inspected : inspected.error().message, c.error);
  }
  fs::current_path(was);
  EXPECT_EQ(shop.employees(), 3) << "nothing was rolled back";
  // The same file copied out of the data directory is a backup like any other.
  fs::copy_file(shop.data / "pos.db.enc", shop.elsewhere / "copied.vorthane-backup");
  EXPECT_EQ(*inspect_database_backup((shop.elsewhere / "copied.vorthane-backup").string(), shop.data.path()), "legacy");
  auto r = restore_database(shop.context, (shop.elsewhere / "copied.vorthane-backup").string(), std::nullopt,
                            std::nullopt, shop.token);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(shop.employees(), 2);
}

// What is not a regular file is refused before anything is read from it: a
// FIFO with no writer held the command's worker in open() for good.
TEST(RestoreCommand, AFifoOrDeviceIsRefusedWithoutWaitingForAWriter) {
  RestoreShop shop;
  const fs::path fifo = shop.elsewhere / "pipe.vorthane-backup";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, shop.elsewhere / "pipe-link.vorthane-backup");
  const std::string not_regular = "Read backup: The file path names no regular file";
  for (const std::string& source :
       {fifo.string(), (shop.elsewhere / "pipe-link.vorthane-backup").string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(source);
    auto inspecting = std::async(std::launch::async, [&] { return inspect_database_backup(source, shop.data.path()); });
    auto restoring = std::async(std::launch::async, [&] {
      return restore_database(shop.context, source, "recovery words", std::nullopt, shop.token);
    });
    const bool inspected = inspecting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool restored = restoring.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!inspected || !restored) {
      // A writer's open lets the waiting reads go, so the test can end.
      for (int i = 0; i < 2; ++i) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_TRUE(inspected) << "inspection waited for a writer";
    EXPECT_TRUE(restored) << "the restore waited for a writer";
    auto kind = inspecting.get();
    EXPECT_EQ(kind ? *kind : kind.error().message, not_regular);
    auto r = restoring.get();
    EXPECT_EQ(r ? std::string("restored") : r.error().message, "The selected backup file could not be found");
  }
  EXPECT_EQ(shop.employees(), 2);
}

namespace {

// The child's address space so far, in bytes (VmSize).
uint64_t address_space() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

}  // namespace

// A file of 3 GiB that starts like a password backup: inspecting it reads
// its header, restoring it reads it block by block; neither holds it in
// memory. A file too large for the data directory to hold its restore is
// refused before it is read. Each runs in a child whose address space may
// grow by 256 MiB at most (the key derivation alone takes 19 MiB).
TEST(RestoreCommand, LargeFilesAreReadInBlocksAndOneTooLargeIsRefusedFirst) {
  RestoreShop shop;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(shop.data.path().c_str(), &vfs), 0);
  const uint64_t room = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  // 3 GiB, or less where the data directory has no room for its restore.
  const uint64_t big_size = std::min(uint64_t(3) << 30, room / 4);
  ASSERT_GE(big_size, uint64_t(1) << 30) << "the temporary directory has too little room for this test";
  const fs::path big = shop.elsewhere / "big.vorthane-backup";
  {
    std::ofstream(big, std::ios::binary) << "VPOSBK01" << std::string(28, 'x');
    fs::resize_file(big, big_size);  // sparse: nothing of it is stored
  }
  const fs::path huge = shop.elsewhere / "huge.vorthane-backup";
  {
    std::ofstream(huge, std::ios::binary) << "VPOSBK01" << std::string(28, 'x');
    // A restore needs twice the file's size; this one needs an eighth more
    // than the room there was, so that other work on the machine freeing
    // space meanwhile cannot make room for it.
    fs::resize_file(huge, room / 2 + std::max(room / 16, uint64_t(64) << 20));
  }
  struct Case {
    std::string what;
    std::function<Result<json>()> run;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"inspect",
       [&]() -> Result<json> {
         VPOS_TRY_ASSIGN(auto kind, inspect_database_backup(big.string(), shop.data.path()));
         return json(kind);
       },
       "\"password\""},
      {"restore",
       [&] { return restore_database(shop.context, big.string(), "recovery words", std::nullopt, shop.token); },
       "Backup could not be unlocked. Check the recovery password or file."},
      {"restore of a file larger than the room left: the disk is full, and the room needed is said",
       [&] { return restore_database(shop.context, huge.string(), "recovery words", std::nullopt, shop.token); },
       "Not enough free disk space: " + std::to_string(2 * fs::file_size(huge)) + " bytes are needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string said = said_by_child([&]() -> std::string {
      rlimit limit{address_space() + (uint64_t(256) << 20), RLIM_INFINITY};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) return "no limit";
      try {
        auto r = c.run();
        return r ? r->dump() : r.error().message;
      } catch (const std::exception& e) {
        return std::string("threw ") + e.what();
      }
    });
    // The free space that follows the room needed moves with the machine.
    EXPECT_EQ(said.substr(0, said.find(" and ")), c.expected);
  }
  EXPECT_EQ(shop.employees(), 2);
  for (auto& e : fs::directory_iterator(shop.data.path()))
    EXPECT_FALSE(is_portable_snapshot_temp(e.path().filename().string())) << e.path();
}

namespace {

// Bytes this process has read through read(2) and its kin so far.
uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

}  // namespace

// No database of this system can be larger than one AES-GCM message seals:
// a file past that is refused from its size alone, unread, even where the
// data directory would have room for its restore (here a tmpfs of 1 TiB
// mounted over it in a child's own mount namespace; the file is sparse).
TEST(RestoreCommand, AFileLargerThanAnyDatabaseIsRefusedUnread) {
  RestoreShop shop;
  const fs::path huge = shop.elsewhere / "huge.vorthane-backup";
  {
    std::ofstream(huge, std::ios::binary) << "VPOSBK01" << std::string(28, 'x');
    fs::resize_file(huge, kMaxSealedBytes + 52 + 1);
  }
  std::string said = said_by_child([&]() -> std::string {
    TempDir kept;
    fs::copy(shop.data.path(), kept.path(), fs::copy_options::recursive);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "no mount namespace";
    if (::mount("tmpfs", shop.data.path().c_str(), "tmpfs", 0, "size=1099511627776,mode=0700") != 0) return "no tmpfs";
    fs::copy(kept.path(), shop.data.path(), fs::copy_options::recursive);
    const uint64_t before = bytes_read();
    auto r = restore_database(shop.context, huge.string(), "recovery words", std::nullopt, shop.token);
    if (r) return "restored";
    if (bytes_read() - before > (uint64_t(1) << 20)) return "read " + std::to_string(bytes_read() - before) + " bytes";
    return r.error().message;
  });
  EXPECT_EQ(said, "Restore candidate is too large");
  EXPECT_EQ(shop.employees(), 2);
}
