// Manual and automatic backups on a real shop database: the files they
// write open with the keys they name, the keys are stored only after a file
// was written, the scheduler's due rule under an injected clock, pruning,
// a full destination, and a run killed before each of its file changes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "backup_fixture.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "db_crypto/backup_file.hpp"
#include "db_crypto/db_files.hpp"
#include "support/child_progress.hpp"
#include "support/kill_before_change.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Employees in a backup opened with password (or the account key).
long employees_in(const fs::path& file, const std::string& password) {
  auto plain = decrypt_backup_file("machine", read_all(file), password);
  if (!plain) return -1;
  TempDir t;
  std::ofstream(t / "db", std::ios::binary)
      .write(reinterpret_cast<const char*>(plain->data()), std::streamsize(plain->size()));
  auto db = sqlite_connect(t / "db");
  return long(**sqlite_query_int(db->get(), "SELECT COUNT(*) FROM employees"));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> auto_backups_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& n : names_in(dir))
    if (is_auto_backup_file(n)) out.push_back(n);
  return out;
}

}  // namespace

TEST(ManualBackup, RefusalsBeforeAnythingIsWritten) {
  BackupShop shop;
  const std::string dest = (shop.elsewhere / "shop.vorthane-backup").string();
  struct Case {
    std::string what, destination;
    std::optional<std::string> passphrase, mode;
    std::string error;
  };
  std::vector<Case> cases = {
      {"mode in other letter case", dest, "abc", "Password", "Unsupported backup recovery mode"},
      {"account without a link", dest, "abc", "account", "Connect account recovery before creating an account backup"},
      {"no key, no password", dest, std::nullopt, "password",
       "Set a recovery password before creating portable backups"},
      {"two characters", dest, "ab", "password", "The backup recovery password must be at least 3 characters"},
      {"inside the data folder", (shop.data / "x.vorthane-backup").string(), "abc", std::nullopt,
       "Choose a backup location outside the application data folder"},
      {"missing folder", (shop.elsewhere / "no" / "x").string(), "abc", std::nullopt,
       "The selected backup drive or folder is unavailable"},
      {"bare file name", "x.vorthane-backup", "abc", std::nullopt,
       "The selected backup drive or folder is unavailable"},
      {"empty", "", "abc", std::nullopt, "Invalid backup destination"},
      {"a parent step", (shop.elsewhere / "..").string(), "abc", std::nullopt, "Invalid backup filename"},
      // The system would write to the shorter path before the NUL byte.
      {"a NUL byte", dest + std::string("\0x", 2), "abc", std::nullopt, "The file path contains a NUL byte"},
      {"the data folder's drive", (shop.data.path().parent_path() / "x.vorthane-backup").string(), "abc", std::nullopt,
       "backup_same_volume"},
  };
  shop.set("account_backup_id", "0192b3c4-d5e6-7f80-9a1b-2c3d4e5f6071");
  for (const auto& c : cases) {
    auto r = backup_database(shop.app, c.destination, c.passphrase, c.mode, shop.token);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
  EXPECT_EQ(names_in(shop.elsewhere.path()), std::vector<std::string>{});
  EXPECT_FALSE(shop.setting("portable_backup_key"));
  shop.sign_in("e-manager", "manager");
  EXPECT_EQ(backup_database(shop.app, dest, "abc", std::nullopt, shop.token).error().message,
            "Administrator authorization required");
}

TEST(ManualBackup, FirstPasswordMakesTheKeyLaterOnesReuseIt) {
  BackupShop shop;
  auto first = shop.elsewhere / "first.vorthane-backup";
  auto r = backup_database(shop.app, first.string(), "\xD9\x85\xD8\xAD\xD9\x84", std::nullopt, shop.token);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(employees_in(first, "\xD9\x85\xD8\xAD\xD9\x84"), 2);
  auto key = shop.setting("portable_backup_key"), salt = shop.setting("portable_backup_salt");
  ASSERT_TRUE(key && salt);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(salt->size(), 32u);

  // Another password is ignored: the stored key seals the next file too.
  auto second = shop.elsewhere / "second.vorthane-backup";
  ASSERT_TRUE(backup_database(shop.app, second.string(), "different", "password", shop.token));
  EXPECT_EQ(employees_in(second, "\xD9\x85\xD8\xAD\xD9\x84"), 2);
  EXPECT_EQ(shop.setting("portable_backup_key"), key);

  // An existing file is left exactly as it was.
  auto before = read_all(first);
  EXPECT_EQ(backup_database(shop.app, first.string(), std::nullopt, std::nullopt, shop.token).error().message,
            "Destination already exists: " + fs::canonical(shop.elsewhere.path()).string() + "/first.vorthane-backup");
  EXPECT_EQ(read_all(first), before);
  EXPECT_EQ(names_in(shop.elsewhere.path()),
            (std::vector<std::string>{"first.vorthane-backup", "second.vorthane-backup"}));
}

TEST(ManualBackup, AccountKeyMakesAccountBackups) {
  BackupShop shop;
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  shop.set("account_backup_key", key);
  shop.set("account_backup_id", "0192B3C4D5E67F809A1B2C3D4E5F6071");
  auto file = shop.elsewhere / "a";
  ASSERT_TRUE(backup_database(shop.app, file.string(), std::nullopt, std::nullopt, shop.token));
  Bytes data = read_all(file);
  EXPECT_EQ(*parse_account_backup_header(data), "0192b3c4-d5e6-7f80-9a1b-2c3d4e5f6071");
  EXPECT_TRUE(decrypt_account_backup(data, key));
  // The offline copy of an account shop is a password backup.
  auto offline = shop.elsewhere / "offline";
  ASSERT_TRUE(backup_database(shop.app, offline.string(), "offline words", "password", shop.token));
  EXPECT_EQ(employees_in(offline, "offline words"), 2);
}

TEST(AutoBackup, ConfigureRunsAFirstBackupThenTheSchedulerKeepsTime) {
  BackupShop shop;
  const auto folder = shop.elsewhere.path();
  EXPECT_EQ(configure_auto_backup(shop.app, folder, 2, "abc", shop.token).error().message,
            "Unsupported automatic backup interval");
  EXPECT_EQ(configure_auto_backup(shop.app, folder, 24, std::nullopt, shop.token).error().message,
            "Set a recovery password before creating portable backups");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});
  EXPECT_FALSE(shop.setting("auto_backup_enabled"));

  auto configured = configure_auto_backup(shop.app, folder, 24, "abc", shop.token);
  ASSERT_TRUE(configured) << configured.error().message;
  EXPECT_EQ((*configured)["enabled"], true);
  EXPECT_EQ((*configured)["passwordRecovery"], true);
  EXPECT_EQ((*configured)["lastSuccessEpoch"], shop.epoch());
  EXPECT_EQ((*configured)["lastError"], nullptr);
  EXPECT_EQ((*configured)["destination"], fs::canonical(folder).string());
  EXPECT_EQ(auto_backups_in(folder), std::vector<std::string>{auto_backup_file_name(shop.now)});
  EXPECT_EQ(auto_backup_file_name(shop.now), "VorthanePOS-auto-20270115-080000-000.vorthane-backup");

  // Not due until a full interval has passed since the last success.
  shop.now += 23h + 59min;
  EXPECT_FALSE(auto_backup_check(shop.app));
  shop.now += 1min;
  EXPECT_TRUE(auto_backup_check(shop.app));
  EXPECT_EQ(auto_backups_in(folder).size(), 2u);
  EXPECT_EQ(shop.setting("auto_backup_last_success_epoch"), std::to_string(shop.epoch()));
  for (auto& name : auto_backups_in(folder)) EXPECT_EQ(employees_in(folder / name, "abc"), 2) << name;

  // A failed run holds further attempts back for 900 s, however old the last success.
  shop.set("auto_backup_interval_hours", "1");
  shop.set("auto_backup_last_success_epoch", "0");
  fs::rename(folder, folder.string() + "-gone");
  shop.now += 5s;
  EXPECT_TRUE(auto_backup_check(shop.app));
  EXPECT_EQ(shop.setting("auto_backup_last_error"), "destination_unavailable");
  EXPECT_EQ(shop.setting("auto_backup_retry_after_epoch"), std::to_string(shop.epoch() + 900));
  fs::rename(folder.string() + "-gone", folder);
  shop.now += 899s;
  EXPECT_FALSE(auto_backup_check(shop.app));
  shop.now += 1s;
  EXPECT_TRUE(auto_backup_check(shop.app));
  EXPECT_EQ(shop.setting("auto_backup_last_error"), "");
  EXPECT_EQ(shop.setting("auto_backup_retry_after_epoch"), "0");

  // A stored interval that is no allowed value: due after 2 h, then refused.
  shop.set("auto_backup_interval_hours", "2");
  shop.now += 2h;
  EXPECT_TRUE(auto_backup_check(shop.app));
  EXPECT_EQ(shop.setting("auto_backup_last_error"), "backup_failed");

  // Disabled: never due.
  ASSERT_TRUE(disable_auto_backup(shop.app, shop.token));
  shop.now += 100h;
  EXPECT_FALSE(auto_backup_check(shop.app));
  auto now = run_auto_backup_now(shop.app, shop.token);
  EXPECT_EQ(now.error().message, "Automatic backups are not enabled");
  EXPECT_EQ(shop.setting("auto_backup_last_error"), "backup_failed");
}

TEST(AutoBackup, RunNowPrunesToTheNewestFourteen) {
  BackupShop shop;
  const auto folder = shop.elsewhere.path();
  ASSERT_TRUE(configure_auto_backup(shop.app, folder, 1, "abc", shop.token));
  // Fifteen older ones by name (one is the configuration's), plus files that only look alike.
  for (int i = 0; i < 15; ++i)
    std::ofstream(folder / ("VorthanePOS-auto-2020" + std::to_string(10 + i) + ".vorthane-backup"));
  for (const char* other : {"vorthanepos-auto-1.vorthane-backup", "VorthanePOS-auto-1.vorthane-backup.bak",
                            "VorthanePOS-manual.vorthane-backup"})
    std::ofstream(folder / other);
  EXPECT_EQ(auto_backups_in(folder).size(), 16u);
  shop.now += 1s;
  auto status = run_auto_backup_now(shop.app, shop.token);
  ASSERT_TRUE(status) << status.error().message;
  auto kept = auto_backups_in(folder);
  ASSERT_EQ(kept.size(), 14u);
  EXPECT_EQ(kept.front(), "VorthanePOS-auto-202013.vorthane-backup");  // the three oldest went
  EXPECT_EQ(kept.back(), auto_backup_file_name(shop.now));
  EXPECT_EQ(names_in(folder).size(), 17u);
  EXPECT_EQ((*status)["lastSuccessEpoch"], shop.epoch());
}

// A destination on a small file system of its own, in a private mount
// namespace: while it is full, the oldest automatic backups are deleted one
// at a time and the backup retried, but never the last one.
TEST(AutoBackup, FullDestinationGivesUpOldBackupsOneByOneNeverTheLast) {
  BackupShop shop;
  auto probe = shop.elsewhere / "probe";
  ASSERT_TRUE(backup_database(shop.app, probe.string(), "abc", std::nullopt, shop.token));
  const uint64_t size = fs::file_size(probe);
  fs::remove(probe);
  auto db = sqlite_connect(shop.data / "pos.db");
  auto keys = load_backup_keys(db->get(), std::nullopt, false);
  ASSERT_TRUE(keys);
  db.value().reset();

  struct Scenario {
    std::string what;
    int old_files;
    uint64_t old_size, fs_size;
    int expect_exit;  // 0: written; 1: destination_full
    size_t expect_left;
  };
  const uint64_t page = 4096, room = (size / page + 2) * page;
  std::vector<Scenario> scenarios = {
      // Five old backups fill all but half a backup: the oldest must go.
      {"five old backups", 5, room, 5 * room + room / 2, 0, 5},
      // One small old backup and no room even without it: it stays.
      {"one old backup", 1, page, room / 2, 1, 1},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    TempDir mount_point;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(20);
      std::string options = "size=" + std::to_string(s.fs_size) + ",mode=0700";
      if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, options.c_str()) != 0) _exit(21);
      for (int i = 0; i < s.old_files; ++i) {
        std::ofstream f(mount_point / ("VorthanePOS-auto-2020010" + std::to_string(i) + ".vorthane-backup"));
        f << std::string(s.old_size - 100, 'x');
        if (!f.flush()) _exit(22);
      }
      auto r = run_automatic_backup(shop.app, *keys, mount_point.path());
      const bool full = !r && classify_backup_error(r.error().message) == "destination_full";
      if (r.has_value() == full) _exit(23);
      // Whatever happened, every backup left is whole and the names tell which.
      if (auto_backups_in(mount_point.path()).size() != s.expect_left) _exit(24);
      if (r && employees_in(mount_point / auto_backup_file_name(shop.now), "abc") != 2) _exit(25);
      if (auto_backups_in(mount_point.path()).front() !=
          (r ? "VorthanePOS-auto-20200101.vorthane-backup" : "VorthanePOS-auto-20200100.vorthane-backup"))
        _exit(26);
      _exit(r ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), s.expect_exit);
  }
}

// An automatic run with pruning, killed before each change to a file:
// every file under an automatic backup's name opens, and the earlier ones
// are all there unless the new one is complete.
TEST(AutoBackup, KilledBeforeEachChangeLeavesNoTornBackup) {
  spdlog::set_level(spdlog::level::warn);
  BackupShop shop;
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  shop.set("account_backup_key", key);
  shop.set("account_backup_id", "0192b3c4-d5e6-7f80-9a1b-2c3d4e5f6071");
  auto db = sqlite_connect(shop.data / "pos.db");
  auto keys = load_backup_keys(db->get(), std::nullopt, true);
  ASSERT_TRUE(keys);
  db.value().reset();
  ScratchDir earlier;
  for (int i = 0; i < 14; ++i) {
    shop.now += 1h;
    ASSERT_TRUE(run_automatic_backup(shop.app, *keys, earlier.path));
  }
  const auto before = auto_backups_in(earlier.path);
  ASSERT_EQ(before.size(), 14u);
  shop.now += 1h;
  const std::string next = auto_backup_file_name(shop.now);

  int n = 1;
  for (;; ++n) {
    ScratchDir dest;
    for (auto& name : before) fs::copy_file(earlier.path / name, dest.path / name);
    bool killed = killed_before_change([&] { (void)run_automatic_backup(shop.app, *keys, dest.path); }, n, 16);
    auto now = auto_backups_in(dest.path);
    for (auto& name : now) {
      Bytes data = read_all(dest.path / name);
      ASSERT_TRUE(decrypt_account_backup(data, key)) << "killed before change " << n << ": " << name;
    }
    const bool complete = std::count(now.begin(), now.end(), next) == 1;
    if (!complete) {
      ASSERT_EQ(now, before) << "killed before change " << n;
    } else {
      ASSERT_GE(now.size(), 14u) << "killed before change " << n;
    }
    if (!killed) {
      ASSERT_TRUE(complete);
      EXPECT_EQ(now.size(), 14u);
      break;
    }
  }
  EXPECT_GT(n, 5);
  for (auto& name : names_in(shop.data.path()))
    if (is_portable_snapshot_temp(name)) fs::remove(shop.data / name);
}

// Automatic runs killed at random moments, over and over: each kill may
// leave an unfinished file in the destination and a plaintext snapshot in
// the data directory, but the next run sweeps the first and the next start
// the second, so neither piles up, and every backup under its final name
// opens. Each kill is timed from the child's own reports, never a fixed
// delay: at a random point within twice what one run took.
TEST(AutoBackup, KilledRunsLeaveNothingThatPilesUp) {
  spdlog::set_level(spdlog::level::warn);
  BackupShop shop;
  // Enough rows that a run takes a while to write.
  shop.sql("CREATE TABLE filler(x BLOB)");
  shop.sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO filler SELECT randomblob(2000) FROM n");
  shop.set("portable_backup_key", std::string(64, 'a'));
  shop.set("portable_backup_salt", std::string(32, 'b'));
  auto db = sqlite_connect(shop.data / "pos.db");
  auto keys = load_backup_keys(db->get(), std::nullopt, false);
  ASSERT_TRUE(keys);
  db.value().reset();
  BackupKey key{};
  std::fill(key.begin(), key.end(), 0xaa);
  std::mt19937 rng(20260417);
  std::chrono::steady_clock::duration one_run = 50ms;
  auto unfinished = [&] {
    size_t n = 0;
    for (auto& name : names_in(shop.elsewhere.path())) n += name.starts_with(".");
    return n;
  };
  for (int cycle = 0; cycle < 40; ++cycle) {
    auto runs = [&](int report) {
      for (;;) {
        shop.now += 1s;
        if (!run_automatic_backup(shop.app, *keys, shop.elsewhere.path())) _exit(2);
        char c = 1;
        if (::write(report, &c, 1) != 1) _exit(3);
      }
    };
    auto child = kill_during(runs, 1, false, 2, one_run, rng);
    ASSERT_TRUE(child.reported) << "the child made no backup within 60 s in cycle " << cycle;
    ASSERT_TRUE(child.killed) << "cycle " << cycle;
    shop.now += 1h;
    // The next start's sweep, then the destination as the next run finds it.
    sweep_portable_snapshots(shop.data.path());
    for (auto& name : names_in(shop.data.path())) ASSERT_FALSE(is_portable_snapshot_temp(name)) << name;
    ASSERT_LE(unfinished(), 1u) << "cycle " << cycle;
    const auto autos = auto_backups_in(shop.elsewhere.path());
    ASSERT_LE(autos.size(), 15u) << "cycle " << cycle;
    for (auto& name : autos) {
      auto plain = open_password_backup(key, read_all(shop.elsewhere / name));
      ASSERT_TRUE(plain) << "cycle " << cycle << ": " << name;
    }
  }
  ASSERT_TRUE(run_automatic_backup(shop.app, *keys, shop.elsewhere.path()));
  EXPECT_EQ(unfinished(), 0u);
  EXPECT_EQ(auto_backups_in(shop.elsewhere.path()).size(), 14u);
}
