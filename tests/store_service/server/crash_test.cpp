// The store's first start and a snapshot, each stopped right before every
// one of its changes to files: the next start must succeed, or stop with a
// text that asks to preserve the files; it never makes a second key or a
// second main register, and no plaintext temporary survives it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "db_crypto/db_files.hpp"
#include "store_fixture.hpp"
#include "store_service/backup/snapshot_loop.hpp"
#include "store_service/backup/snapshot_set.hpp"
#include "support/child_progress.hpp"
#include "support/kill_before_change.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

// SQLite's own page writes are sampled; every change of the store's own
// files is a kill point.
constexpr int kSqliteStride = 32;

bool plaintext_left(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (is_portable_snapshot_temp(n) || n.starts_with(".pos.db.tmp-")) return true;
  }
  return false;
}

// The next start after the kill. Returns the store, or nothing after a
// refusal that says what to preserve.
std::set<std::string> refusal_texts;

std::unique_ptr<StartedStore> next_start(const fs::path& dir, int n) {
  auto s = start_store(store_args(dir));
  if (!s) {
    const std::string& m = s.error().message;
    refusal_texts.insert(m.substr(0, 160));
    bool preserve = m.find("preserve") != std::string::npos || m.find("Preserved") != std::string::npos;
    EXPECT_TRUE(preserve) << "killed before change " << n << ": " << m;
    return nullptr;
  }
  return std::move(*s);
}

}  // namespace

TEST(StoreCrashSafety, FirstStartKilledBeforeEachChange) {
  spdlog::set_level(spdlog::level::warn);
  int n = 1, refusals = 0;
  for (;; ++n) {
    ScratchDir tmp;
    fs::path dir = tmp / "store";
    bool killed = killed_before_change(
        [&] {
          auto s = start_store(store_args(dir));
          if (!s) _exit(3);
          stop_store(std::move(*s));
        },
        n, kSqliteStride);
    std::optional<std::string> key_before;
    if (fs::exists(dir / "store-key.enc")) {
      auto k = read_whole_file(dir / "store-key.enc");
      key_before.emplace(k->begin(), k->end());
    }
    auto s = next_start(dir, n);
    if (!s) {
      ++refusals;
    } else {
      auto c = s->opened.pool->acquire();
      ASSERT_EQ(sql_int(c->get(), "SELECT COUNT(*) FROM store_registers"), 1) << "killed before change " << n;
      ASSERT_EQ(sql_int(c->get(), "SELECT COUNT(*) FROM store_registers WHERE is_main=1"), 1);
      c = PooledConnection();
      if (key_before) {
        auto k = read_whole_file(dir / "store-key.enc");
        ASSERT_EQ(std::string(k->begin(), k->end()), *key_before) << "a second key, killed before change " << n;
      }
      stop_store(std::move(s));
    }
    EXPECT_FALSE(plaintext_left(dir)) << "killed before change " << n;
    if (!killed) break;
  }
  EXPECT_GT(n, 20);
  // Only a stop between placing the key file and the certificate refuses:
  // the incomplete identity is not repaired.
  for (const auto& t : refusal_texts)
    EXPECT_EQ(t, "Store TLS identity is incomplete; preserve files and recover the store identity");
  EXPECT_LE(refusals, 8);
}

TEST(StoreCrashSafety, SnapshotKilledBeforeEachChange) {
  spdlog::set_level(spdlog::level::warn);
  TempDir base;
  fs::path seed = base / "store";
  {
    auto s = start_store(store_args(seed));
    ASSERT_TRUE(s);
    auto c = (*s)->opened.pool->acquire();
    add_product(c->get(), "p1", "Tea");
    c = PooledConnection();
    stop_store(std::move(*s));
  }
  int n = 1;
  for (;; ++n) {
    ScratchDir tmp;
    fs::path dir = tmp / "store";
    fs::copy(seed, dir, fs::copy_options::recursive);
    bool killed = killed_before_change(
        [&] {
          auto s = start_store(store_args(dir));
          if (!s) _exit(3);
          if (!write_store_snapshot(*(*s)->opened.pool, dir, dir / "backups")) _exit(4);
          stop_store(std::move(*s));
        },
        n, kSqliteStride);
    auto s = next_start(dir, n);
    ASSERT_TRUE(s) << "killed before change " << n;
    auto c = s->opened.pool->acquire();
    ASSERT_EQ(sql_int(c->get(), "SELECT COUNT(*) FROM products WHERE id='p1'"), 1) << "killed before change " << n;
    c = PooledConnection();
    EXPECT_FALSE(plaintext_left(dir)) << "killed before change " << n;
    // Whatever the kill left in the snapshot directory, the next snapshot works.
    ASSERT_TRUE(write_store_snapshot(*s->opened.pool, dir, dir / "backups")) << "killed before change " << n;
    stop_store(std::move(s));
    if (!killed) break;
  }
  EXPECT_GT(n, 20);
}

namespace {

// What the store's directories hold beside the database at rest: the kinds
// a start keeps a few of, and anything that should not be there at all.
struct Kept {
  size_t image_copies = 0, recovery_sets = 0, complete_snapshots = 0, unfinished_snapshots = 0;
  std::vector<std::string> strays;
};

Kept what_is_kept(const fs::path& dir) {
  Kept k;
  std::set<std::string> sets;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (is_database_temporary(n) || is_portable_snapshot_temp(n)) k.strays.push_back(n);
    if (n.starts_with("pos.db.enc.bak")) ++k.image_copies;
    if (n.starts_with("pos.db.recovery-")) sets.insert(n.substr(16, 36));
  }
  k.recovery_sets = sets.size();
  std::map<std::string, bool> snapshots;  // stem: complete
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir / "backups", ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".")) {
      k.strays.push_back(n);
      continue;
    }
    auto at = n.find(".db.");
    if (at == std::string::npos) continue;
    snapshots[n.substr(0, at)] |= n.ends_with(".db.snapshot.json");
  }
  for (auto& [stem, complete] : snapshots) ++(complete ? k.complete_snapshots : k.unfinished_snapshots);
  return k;
}

}  // namespace

// The store killed at random moments while it sells and snapshots, and
// started again each time as its service would start it: every committed
// row is there after each start, and however many kills, the data directory
// and the snapshot directory hold what a start keeps and no more. Each kill
// is timed from the child's own reports: at a random point within three
// times what its start and first write took.
TEST(StoreCrashSafety, KilledAndRestartedInALoopLosesNothingAndFillsNoDisk) {
  spdlog::set_level(spdlog::level::warn);
  ScratchDir tmp;
  const fs::path dir = tmp / "store";
  {
    auto s = start_store(store_args(dir));
    ASSERT_TRUE(s) << s.error().message;
    stop_store(std::move(*s));
  }
  std::mt19937 rng(20260418);
  std::chrono::steady_clock::duration first_row = std::chrono::milliseconds(50);
  int64_t committed = 0;
  for (int cycle = 0; cycle < 60; ++cycle) {
    auto serve = [&](int report) {
      auto s = start_store(store_args(dir));
      if (!s) _exit(3);
      // The snapshot loop as the server runs it, with a period short enough
      // that snapshots follow one another.
      asio::io_context ioc;
      asio::thread_pool blocking(2);
      std::ostringstream quiet;
      SnapshotLoopOptions options;
      options.pool = (*s)->opened.pool;
      options.data_dir = dir;
      options.snapshot_dir = dir / "backups";
      options.blocking = &blocking;
      options.period = std::chrono::milliseconds(20);
      options.err = &quiet;
      auto stop = std::make_shared<StopSignal>();
      asio::co_spawn(asio::make_strand(ioc), run_snapshot_loop(options, stop), asio::detached);
      std::thread loop([&] { ioc.run(); });
      for (int64_t id = int64_t(cycle) * 1'000'000;; ++id) {
        auto c = (*s)->opened.pool->acquire();
        if (!c) _exit(4);
        std::string row = std::to_string(id);
        if (!sqlite_exec(c->get(),
                         "INSERT INTO products (id, sku, title, selling_price, cost_price, stock_qty_milli,"
                         " stock_base_qty_milli, created_at, updated_at) VALUES ('p" +
                             row + "', 'sku-" + row + "', 'Tea', 500, 250, 0, 0, '" + kTs + "', '" + kTs + "')"))
          _exit(5);
        if (::write(report, &id, sizeof id) != sizeof id) _exit(6);
      }
    };
    // Now and then the start itself is killed.
    auto child = kill_during(serve, sizeof(int64_t), cycle % 4 == 3, 3, first_row, rng);
    ASSERT_TRUE(child.reported) << "the child wrote no row within 60 s in cycle " << cycle;
    ASSERT_TRUE(child.killed) << "child stopped with " << WEXITSTATUS(child.status) << " in cycle " << cycle;
    const std::string& got = child.reports;
    // Each report is one more committed row.
    committed += int64_t(got.size() / sizeof(int64_t));

    auto s = start_store(store_args(dir));
    ASSERT_TRUE(s) << "cycle " << cycle << ": " << s.error().message;
    {
      auto c = (*s)->opened.pool->acquire();
      const int64_t rows = sql_int(c->get(), "SELECT COUNT(*) FROM products");
      ASSERT_GE(rows, committed) << "cycle " << cycle;
      ASSERT_LE(rows, committed + 1) << "cycle " << cycle;
      committed = rows;
    }
    stop_store(std::move(*s));
    // What the next run does before its first snapshot.
    prune_snapshot_sets(dir / "backups", std::chrono::system_clock::now(), true);
    Kept k = what_is_kept(dir);
    ASSERT_EQ(k.strays, std::vector<std::string>{}) << "cycle " << cycle;
    ASSERT_LE(k.image_copies, kKeptImageCopies) << "cycle " << cycle;
    ASSERT_LE(k.recovery_sets, kKeptRecoverySets) << "cycle " << cycle;
    // Every snapshot of the loop falls within this hour (or two, when the
    // clock turns over meanwhile): one complete set is kept of each.
    ASSERT_LE(k.complete_snapshots, 2u) << "cycle " << cycle;
    ASSERT_EQ(k.unfinished_snapshots, 0u) << "cycle " << cycle;
  }
  EXPECT_GT(committed, 20);
  EXPECT_GE(what_is_kept(dir).complete_snapshots, 1u) << "the snapshot loop never finished a snapshot";
}
