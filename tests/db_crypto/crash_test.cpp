// Crash safety of the whole life cycle: a child process starts, writes,
// re-encrypts, restores and exits in a loop and is killed at random moments.
// Every start after a kill must recover by itself and find all committed
// rows, and the data directory must keep no more than a start keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <sstream>

#include "common/log.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/reencrypt.hpp"
#include "db_crypto/restore.hpp"
#include "migrations/migrations.hpp"
#include "shop_db.hpp"
#include "support/child_progress.hpp"
#include "support/kill_before_change.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {
const EncryptionKey kKey{"c0ffee00c0ffee00c0ffee00c0ffee00"};

Result<> create_schema(sqlite3* db) {
  return sqlite_exec(db,
                     "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT);"
                     "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, name TEXT);");
}

// The shop's own schema, which a restore migrates its candidate to, and the
// rows the loop counts.
Result<> create_shop_schema(sqlite3* db) {
  VPOS_TRY(run_migrations(db));
  return sqlite_exec(db, "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, name TEXT);");
}

// A restore in the loop brings back a backup of exactly what the database
// holds: the image the re-encryption just made, copied out of the data
// directory as a shop would copy a backup file.
void restore_current_image(const fs::path& dir, const fs::path& outside, StartupWarning& warning) {
  const fs::path copy = outside / ("backup-" + std::to_string(::getpid()) + ".enc");
  fs::remove(copy);
  fs::copy_file(dir / "pos.db.enc", copy);
  RestoreRequest request;
  request.source = copy;
  request.secret = kKey.secret;
  request.data_dir = dir;
  if (!stage_restore_candidate(request, warning)) _exit(16);
  fs::remove(copy);
}

[[noreturn]] void child_loop(const fs::path& dir, const fs::path& outside, int report_fd) {
  DbLock lock;
  for (uint64_t i = 0;; ++i) {
    StartupWarning warning;
    std::ostringstream err;
    auto opened = start_database(dir, kKey, warning, create_shop_schema, nullptr, err);
    if (!opened || !*opened) _exit(10);
    {
      auto db = sqlite_connect(dir / "pos.db");
      if (!db) _exit(11);
      if (!sqlite_exec(db->get(), "INSERT INTO items(name) VALUES('row')")) _exit(12);
      auto n = sqlite_query_int(db->get(), "SELECT COUNT(*) FROM items");
      int64_t count = **n;
      if (::write(report_fd, &count, sizeof count) != sizeof count) _exit(13);
    }
    if (i % 2) {
      if (!reencrypt_db(kKey, lock, warning, dir)) _exit(14);
      restore_current_image(dir, outside, warning);
    }
    std::ostringstream exit_err;
    run_exit_sequence(kKey, lock, warning, dir, exit_err);
    if (!exit_err.str().empty()) _exit(15);
  }
}

// Rows now held by the start's pos.db, or by the image when the start refused.
long rows_after_start(const fs::path& dir, std::string* warning_out) {
  StartupWarning warning;
  std::ostringstream err;
  auto opened = start_database(dir, kKey, warning, create_shop_schema, nullptr, err);
  if (!opened) return -100;
  if (*opened) return item_count(dir / "pos.db");
  *warning_out = *warning.get();
  return -1;
}
}  // namespace

// What a start leaves of the preserved copies: the newest few of each kind,
// the newest copy of an earlier image opening; and no temporary at all.
void expect_bounded(const fs::path& dir, int cycle) {
  std::vector<fs::path> copies;
  std::set<std::string> sets;
  for (auto& n : listing(dir)) {
    EXPECT_FALSE(is_database_temporary(n) || is_portable_snapshot_temp(n)) << "cycle " << cycle << ": " << n;
    if (n.starts_with("pos.db.enc.bak")) copies.push_back(dir / n);
    if (n.starts_with("pos.db.recovery-")) sets.insert(n.substr(16, 36));
  }
  EXPECT_LE(copies.size(), kKeptImageCopies) << "cycle " << cycle;
  EXPECT_LE(sets.size(), kKeptRecoverySets) << "cycle " << cycle;
  if (copies.empty()) return;
  auto newest = std::max_element(copies.begin(), copies.end(), [](const fs::path& a, const fs::path& b) {
    auto number = [](const fs::path& p) {
      std::string n = p.filename().string();
      return n.size() > 15 ? std::stoull(n.substr(15)) : 0ull;
    };
    return number(a) < number(b);
  });
  EXPECT_TRUE(decrypt_with_secret(kKey.secret, read_bytes(*newest))) << "cycle " << cycle;
}

TEST(CrashSafety, KilledAtRandomMomentsNothingIsLostAndNothingPilesUp) {
  spdlog::set_level(spdlog::level::warn);  // one info line per start otherwise
  ScratchDir dir, outside;
  std::mt19937 rng(20261215);
  // Each kill is timed from the child's own progress, however fast or busy
  // this machine is. Mostly it comes after the child reports its first row,
  // at a random point within three times what that took (a start and a
  // write): over the rest of that round, its exit and the next start.
  // Every fourth cycle it comes before the first report, within the time the
  // previous child took to make it, so the start recovering from the last
  // kill is killed too.
  int64_t committed = 0;
  std::chrono::steady_clock::duration first_row = std::chrono::milliseconds(20);
  const int cycles = 200;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    auto child = kill_during([&](int report) { child_loop(dir.path, outside.path, report); }, sizeof(int64_t),
                             cycle % 4 == 3, 3, first_row, rng);
    ASSERT_TRUE(child.reported) << "the child wrote no row within 60 s in cycle " << cycle;
    ASSERT_TRUE(child.killed) << "child stopped with " << WEXITSTATUS(child.status) << " in cycle " << cycle;
    const std::string& got = child.reports;
    // Each report is the row count after a committed write; the last one counts.
    for (size_t at = 0; at + sizeof committed <= got.size(); at += sizeof committed)
      std::memcpy(&committed, got.data() + at, sizeof committed);

    // Whatever moment the kill hit, including the one between putting a new
    // image in place and the marker naming it, the next start recovers by
    // itself: no refusal, no recovery screen.
    std::string warning;
    long rows = rows_after_start(dir.path, &warning);
    ASSERT_NE(rows, -1) << "cycle " << cycle << ": " << warning;
    ASSERT_GE(rows, committed) << "cycle " << cycle;
    ASSERT_LE(rows, committed + 1) << "cycle " << cycle;
    committed = rows;
    std::ostringstream err;
    DbLock lock;
    StartupWarning none;
    run_exit_sequence(kKey, lock, none, dir.path, err);
    ASSERT_EQ(err.str(), "");
    // However many kills, during whatever work, the directory holds what a
    // start keeps and no more.
    expect_bounded(dir.path, cycle);
    if (HasFailure()) return;
  }
  EXPECT_GT(committed, 5);  // the child made progress across the kills
}

namespace {
long image_rows(const fs::path& dir) {
  auto plain = decrypt_with_secret(kKey.secret, read_bytes(dir / "pos.db.enc"));
  if (!plain) return -1;
  TempDir t;
  write_bytes(t / "image.db", *plain);
  return item_count(t / "image.db");
}

}  // namespace

// The life cycle's file work on a crashed or running directory, killed
// before each of its changes to the files in turn. The next start then has
// every row, or (only where the work says so) refuses with every row still
// in the encrypted image. A start that runs on fewer rows is a silent loss.
TEST(CrashSafety, KilledBeforeEachChangeNothingIsLost) {
  spdlog::set_level(spdlog::level::warn);
  // A crash while running: an image of 1 row, its marker, and a plaintext of
  // 2 rows whose journal holds 3 more.
  ScratchDir crashed;
  make_image(crashed.path, kKey.secret, 1);
  ASSERT_TRUE(write_recovery_marker(crashed.path));
  make_crashed_db(crashed.path, 2, 3);
  {
    TempDir staging;  // a restore candidate of 9 rows
    make_image(staging.path(), kKey.secret, 9);
    fs::copy_file(staging / "pos.db.enc", crashed / "restore-candidate.enc");
  }
  struct Row {
    std::string what;
    std::function<void(const fs::path&)> work;
    // Stops that may end in a refusal: removing the plaintext after its
    // journal cannot be undone, and the state between the two removals
    // cannot be told apart from an untracked copy.
    int refusals_allowed;
    std::vector<long> rows_ok = {5};
  };
  std::vector<Row> rows = {
      {"start-up recovery after a crash",
       [](const fs::path& d) {
         std::ostringstream err;
         recover_runtime_database(d, kKey, err);
       },
       2},
      {"exit",
       [](const fs::path& d) {
         DbLock lock;
         StartupWarning warning;
         std::ostringstream err;
         run_exit_sequence(kKey, lock, warning, d, err);
       },
       0},
      {"idle re-encryption",
       [](const fs::path& d) {
         DbLock lock;
         StartupWarning warning;
         (void)reencrypt_db(kKey, lock, warning, d);
       },
       0},
      {"restore activation",
       [](const fs::path& d) { (void)activate_restore(kKey, d, d / "restore-candidate.enc", false); },
       0,
       {5, 9}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    int refusals = 0, n = 1;
    for (;; ++n) {
      ScratchDir dir;
      for (auto& e : fs::directory_iterator(crashed.path)) fs::copy_file(e.path(), dir / e.path().filename());
      bool killed = killed_before_change([&] { row.work(dir.path); }, n);
      std::ostringstream err;
      auto warning = recover_runtime_database(dir.path, kKey, err);
      auto ok = [&](long rows) { return std::count(row.rows_ok.begin(), row.rows_ok.end(), rows) == 1; };
      if (warning) {
        ASSERT_NE(warning->find("Cause: Untracked database copies require verified recovery"), std::string::npos)
            << "killed before change " << n << ": " << *warning;
        ASSERT_TRUE(ok(image_rows(dir.path))) << "killed before change " << n;
        ++refusals;
      } else {
        long rows = item_count(dir / "pos.db");
        ASSERT_TRUE(ok(rows)) << "killed before change " << n << ": " << rows << " rows";
        ASSERT_EQ(image_rows(dir.path), rows) << "killed before change " << n;
        if (!killed) {
          EXPECT_EQ(rows, row.rows_ok.back());
        }  // the work itself succeeded
      }
      if (!killed) break;
    }
    EXPECT_GT(n, 20);  // the work was really stepped through
    EXPECT_LE(refusals, row.refusals_allowed);
  }
}

// The very first start on an empty directory, killed before each of its
// changes to the files: there is nothing to lose yet, so the next start must
// simply start, never ask for a recovery.
TEST(CrashSafety, FirstStartKilledBeforeEachChangeStartsAgain) {
  spdlog::set_level(spdlog::level::warn);
  int n = 1;
  for (;; ++n) {
    ScratchDir dir;
    bool killed = killed_before_change(
        [&] {
          StartupWarning warning;
          std::ostringstream err;
          (void)start_database(dir.path, kKey, warning, create_schema, nullptr, err);
        },
        n);
    StartupWarning warning;
    std::ostringstream err;
    auto opened = start_database(dir.path, kKey, warning, create_schema, nullptr, err);
    ASSERT_TRUE(opened) << "killed before change " << n << ": " << opened.error().message;
    ASSERT_TRUE(*opened) << "killed before change " << n << ": " << *warning.get();
    ASSERT_EQ(item_count(dir / "pos.db"), 0) << "killed before change " << n;
    if (!killed) break;
  }
  EXPECT_GT(n, 5);
}
