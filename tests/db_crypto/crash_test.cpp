// Crash safety of the whole life cycle: a child process starts, writes,
// re-encrypts and exits in a loop and is killed at random moments. Every
// start after a kill must recover by itself and find all committed rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <sstream>

#include "common/log.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/reencrypt.hpp"
#include "shop_db.hpp"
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

[[noreturn]] void child_loop(const fs::path& dir, int report_fd) {
  DbLock lock;
  for (uint64_t i = 0;; ++i) {
    StartupWarning warning;
    std::ostringstream err;
    auto opened = start_database(dir, kKey, warning, create_schema, nullptr, err);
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
  auto opened = start_database(dir, kKey, warning, create_schema, nullptr, err);
  if (!opened) return -100;
  if (*opened) return item_count(dir / "pos.db");
  *warning_out = *warning.get();
  return -1;
}
}  // namespace

TEST(CrashSafety, KilledAtRandomMomentsNothingIsLost) {
  spdlog::set_level(spdlog::level::warn);  // one info line per start otherwise
  TempDir dir;
  std::mt19937 rng(20261215);
  // Kill within about two rounds of the child's loop, however fast this
  // machine's disk is, so the kills spread over every step of it.
  auto t0 = std::chrono::steady_clock::now();
  {
    TempDir scratch;
    DbLock lock;
    StartupWarning w;
    std::ostringstream err;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(start_database(scratch.path(), kKey, w, create_schema, nullptr, err));
      ASSERT_TRUE(reencrypt_db(kKey, lock, w, scratch.path()));
      run_exit_sequence(kKey, lock, w, scratch.path(), err);
    }
  }
  auto round_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count() / 3;
  const unsigned window_us = unsigned(std::max<long long>(2 * round_us, 1000));
  int64_t committed = 0;
  const int cycles = 200;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_loop(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % window_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped with " << WEXITSTATUS(status) << " in cycle " << cycle;
    int64_t v;
    while (::read(fds[0], &v, sizeof v) == sizeof v) committed = v;
    ::close(fds[0]);

    // Whatever moment the kill hit, including the one between putting a new
    // image in place and the marker naming it, the next start recovers by
    // itself: no refusal, no recovery screen.
    std::string warning;
    long rows = rows_after_start(dir.path(), &warning);
    ASSERT_NE(rows, -1) << "cycle " << cycle << ": " << warning;
    ASSERT_GE(rows, committed) << "cycle " << cycle;
    ASSERT_LE(rows, committed + 1) << "cycle " << cycle;
    committed = rows;
    std::ostringstream err;
    DbLock lock;
    StartupWarning none;
    run_exit_sequence(kKey, lock, none, dir.path(), err);
    ASSERT_EQ(err.str(), "");
    for (auto& n : listing(dir.path()))
      if (n.rfind("pos.db.enc.bak", 0) == 0 || n.rfind(".pos.db.enc.tmp-", 0) == 0 ||
          n.rfind(".pos.db.runtime-recovery.tmp-", 0) == 0 || n.rfind("pos.db.recovery-", 0) == 0)
        fs::remove(dir / n);
  }
  EXPECT_GT(committed, 5);  // the child made progress across the kills
}
