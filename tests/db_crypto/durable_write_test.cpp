// Durable writes: private temporaries, no torn target when the writer dies at
// any point, and write_new_file never replacing an existing file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "common/durable_write.hpp"
#include "common/log.hpp"
#include "helpers.hpp"
#include "support/child_progress.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

TEST(DurableWrite, ReplacesTargetWithPrivateFileAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "pos.db.enc";
  write_text(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_durably(target, as_bytes("new content")));
  EXPECT_EQ(read_text(target), "new content");
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"pos.db.enc"});
}

TEST(DurableWrite, TemporaryNameAndMode) {
  TempDir dir;
  auto tmp = write_file_atomic(dir / "pos.db", as_bytes("x"));
  ASSERT_TRUE(tmp) << tmp.error().message;
  std::string name = tmp->filename().string();
  std::string prefix = ".pos.db.tmp-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_GT(name.size(), prefix.size());
  EXPECT_EQ(name.find_first_not_of("0123456789", prefix.size()), std::string::npos);
  EXPECT_EQ(file_mode(*tmp), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "pos.db"));
}

TEST(DurableWrite, Failures) {
  TempDir dir;
  for (const auto& bad : {std::filesystem::path(""), dir / "", dir.path() / ".."}) {
    auto r = write_file_durably(bad, as_bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Backup path must include a filename");
  }
  auto r = write_file_durably(dir / std::string("bad\xff name"), as_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Backup path must include a filename");

  auto missing = write_file_durably(dir / "no-such-dir" / "f", as_bytes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Create temporary backup: No such file or directory");

  // Renaming a file over a non-empty directory fails; the temporary goes.
  std::filesystem::create_directories(dir / "occupied" / "inner");
  auto blocked = write_file_durably(dir / "occupied", as_bytes("x"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message.rfind("Replace encrypted database: ", 0), 0u) << blocked.error().message;
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"occupied"});
}

TEST(WriteNewFile, NeverOverwrites) {
  TempDir dir;
  auto target = dir / "pos.db.enc.bak";
  ASSERT_TRUE(write_new_file(target, as_bytes("first")));
  EXPECT_EQ(read_text(target), "first");
  EXPECT_EQ(file_mode(target), 0600u);
  auto again = write_new_file(target, as_bytes("second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Destination already exists: " + target.string());
  EXPECT_EQ(read_text(target), "first");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"pos.db.enc.bak"});

  // A dangling symbolic link counts as existing and is left alone.
  std::filesystem::create_symlink(dir / "nowhere", dir / "link");
  EXPECT_FALSE(write_new_file(dir / "link", as_bytes("x")));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(WriteNewFile, RacingWritersExactlyOneWins) {
  // Many threads race to create the same name; the existence check alone
  // would let several renames through, each replacing the last.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    auto target = dir / "copy";
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        if (write_new_file(target, as_bytes("writer " + std::to_string(i)))) ++wins;
      });
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(read_text(target).rfind("writer ", 0), 0u);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"copy"});
  }
}

TEST(DurableWrite, KilledWriterNeverLeavesATornTarget) {
  // The child rewrites the target again and again with one of two large
  // contents, reporting after each round; it is killed at a random point
  // within the time its first round took, measured from that first report,
  // so the kill lands inside a later round on any machine. The target must
  // always hold one complete content, never a mix or a prefix.
  TempDir dir;
  auto target = dir / "pos.db.enc";
  const size_t n = 512 * 1024;
  Bytes a(n, 'A'), b(n, 'B');
  ASSERT_TRUE(write_file_durably(target, a));
  std::mt19937 rng(12345);
  for (int cycle = 0; cycle < 60; ++cycle) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      for (int i = 0;; ++i) {
        if (!write_file_durably(target, (i % 2) ? b : a)) _exit(3);
        if (!write_new_file(dir / ("n" + std::to_string(i)), b)) _exit(4);
        if (::write(fds[1], "r", 1) != 1) _exit(5);
      }
    }
    ::close(fds[1]);
    std::string reports;
    bool progressed = wait_for_report(fds[0], reports, [](const std::string& r) { return !r.empty(); });
    if (progressed) sleep_within(std::chrono::steady_clock::now() - started, rng);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(progressed) << "the writer finished no round within 60 s";
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << WEXITSTATUS(status);
    Bytes got = read_bytes(target);
    ASSERT_TRUE(got == a || got == b) << "torn target after cycle " << cycle << " size " << got.size();
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      if (name[0] == 'n') {
        EXPECT_EQ(read_bytes(e.path()), b) << name;  // never a partial new file
        std::filesystem::remove(e.path());
      } else if (name != "pos.db.enc") {
        std::filesystem::remove(e.path());  // temporaries of the killed writer
      }
    }
  }
}

// A shared folder's sweep removes the unfinished files whose writer is gone
// and leaves the one being written, whether this process or another writes
// it; names of other kinds are never touched.
TEST(AbandonedTemporaries, OnlyThoseNoWriterHoldsAreSwept) {
  TempDir dir;
  auto ours = [](std::string_view name) { return name.ends_with(".vorthane-backup"); };
  auto sweep = [&] {
    RemovedFiles removed;
    sweep_abandoned_temporaries(dir.path(), ours, removed);
    return removed.names;
  };
  // Left by a writer that died, and names that are no such temporary.
  write_text(dir / ".old.vorthane-backup.tmp-12-345", "partial");
  for (auto n : {".old.bak.tmp-12-345", ".x.vorthane-backup.tmp-12", "x.vorthane-backup", ".x.vorthane-backup"})
    write_text(dir / n, "kept");
  // Being written here.
  auto held = TemporaryFile::create_held(dir / "here.vorthane-backup");
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(held->write(as_bytes("half")));
  // Being written by another process, which then dies.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto other = TemporaryFile::create_held(dir / "there.vorthane-backup");
    if (!other) _exit(1);
    char c = 1;
    (void)!::write(fds[1], &c, 1);
    ::pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  std::string there;
  for (auto& n : listing(dir.path()))
    if (n.starts_with(".there.vorthane-backup.tmp-")) there = n;
  ASSERT_FALSE(there.empty());

  EXPECT_EQ(sweep(), std::vector<std::string>{".old.vorthane-backup.tmp-12-345"});
  EXPECT_TRUE(fs::exists(held->path()));
  EXPECT_TRUE(fs::exists(dir / there));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(sweep(), std::vector<std::string>{there});
  // The one being written here is finished and placed whole.
  ASSERT_TRUE(held->write(as_bytes(" and the rest")));
  ASSERT_TRUE(held->finish());
  EXPECT_EQ(sweep(), std::vector<std::string>{});
  ASSERT_TRUE(held->place_new(dir / "here.vorthane-backup"));
  EXPECT_EQ(read_text(dir / "here.vorthane-backup"), "half and the rest");
  EXPECT_EQ(listing(dir.path()),
            (std::vector<std::string>{".old.bak.tmp-12-345", ".x.vorthane-backup", ".x.vorthane-backup.tmp-12",
                                      "here.vorthane-backup", "x.vorthane-backup"}));
  ::close(fds[0]);
  ::close(fds[1]);
}
