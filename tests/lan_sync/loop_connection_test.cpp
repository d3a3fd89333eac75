// The LAN sync loop's own connection: a till paired with nobody is woken by
// every sale, and those rounds must not open pos.db (and load its schema)
// again each time, nor queue for DbLock where they would hold up the next
// sale; the kept connection still closes when the database files are closed
// for re-encryption, restore or exit.
//
// Opens are counted by a VFS that wraps the default one and is made the
// default for this process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/db_lock.hpp"
#include "db_crypto/kept_database.hpp"
#include "lan_sync/discovery.hpp"
#include "lan_sync/runtime.hpp"
#include "lan_sync/sync_rounds.hpp"
#include "registers.hpp"
#include "shop.hpp"
#include "support/eventually.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

std::atomic<int> g_main_db_opens{0};
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_counting;

int counting_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  if (flags & SQLITE_OPEN_MAIN_DB) ++g_main_db_opens;
  return g_real->xOpen(g_real, name, file, flags, out);
}

void count_opens() {
  if (g_real) return;
  g_real = sqlite3_vfs_find(nullptr);
  g_counting = *g_real;  // its methods read only pAppData, shared with the real one
  g_counting.zName = "vpos-counting";
  g_counting.xOpen = counting_open;
  sqlite3_vfs_register(&g_counting, 1);
}

// The loop on its own thread, with a count of finished rounds to wait on.
struct Loop {
  DbLock lock;
  LanSyncRuntime runtime;
  std::mutex m;
  std::condition_variable cv;
  int rounds = 0;
  std::jthread thread;

  explicit Loop(const std::filesystem::path& dir) {
    LanApp app;
    app.data_dir = dir;
    app.db_lock = &lock;
    app.runtime = &runtime;
    thread = std::jthread([this, app](std::stop_token stop) {
      lan_sync_loop(
          app,
          [this] {
            std::lock_guard l(m);
            ++rounds;
            cv.notify_all();
          },
          stop);
    });
  }
  ~Loop() { thread = {}; }  // joined before the members it uses go

  void wait_rounds(int n) {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return rounds >= n; })) << "round " << n;
  }
  int done() {
    std::lock_guard l(m);
    return rounds;
  }
  // Wakes the loop as a committed sale does and waits for that round.
  void wake_and_wait() {
    int before = done();
    notify_lan_sync(runtime);
    wait_rounds(before + 1);
  }
};

TEST(LanLoopConnection, WokenRoundsWithoutPeerOpenNothing) {
  count_opens();
  Shop shop;
  sqlite3_busy_timeout(shop.db.get(), 30000);
  shop.product("p1", 5000);  // own LAN events for the rounds to find
  Loop loop(shop.dir.path());
  loop.wait_rounds(1);  // the first, timed round opens the kept connection
  const int opens = g_main_db_opens.load();
  for (int k = 0; k < 5; ++k) {
    shop.exec("UPDATE products SET title = 'p1 " + std::to_string(k) + "' WHERE id = 'p1'");
    loop.wake_and_wait();
  }
  EXPECT_EQ(g_main_db_opens.load(), opens);
}

// What the loop does when a sale wakes it: a woken round through its kept
// connection, then the advertisement, on a thread of its own.
struct WokenRound {
  std::atomic<bool> ended{false};
  std::jthread thread;
  WokenRound(const LanApp& app, KeptDatabase& kept)
      : thread([this, app, &kept] {
          (void)run_lan_sync_round(app, LanRound{&kept, true});
          advertise_lan_register(app, &kept);
          ended = true;
        }) {}
};

// A sale holds DbLock's write side until its command returns, wakes the
// loop, and the next sale asks for the write side at once. Whether a round
// woken under a held write side ends beside it (true) or queues for DbLock
// behind it (false), where the next sale would wait for it.
bool woken_round_ends_beside_a_sale(const LanApp& app, KeptDatabase& kept) {
  std::optional<WokenRound> round;
  {
    auto sale = app.db_lock->write();
    round.emplace(app, kept);
    EXPECT_TRUE(eventually([&] { return round->ended || app.db_lock->waiting() > 0; }))
        << "the woken round neither ended nor queued";
    if (round->ended) return true;
  }
  round.reset();  // ends now that the sale let go
  return false;
}

TEST(LanLoopConnection, WokenRoundsQueueForDbLockOnlyWithAPeer) {
  Shop shop;
  sqlite3_busy_timeout(shop.db.get(), 30000);
  shop.product("p1", 5000);  // own LAN events for the rounds to find
  auto lock = std::make_shared<DbLock>();
  LanSyncRuntime runtime;
  LanApp app;
  app.data_dir = shop.dir.path();
  app.db_lock = lock.get();
  app.runtime = &runtime;
  KeptDatabase kept(lock);
  // The paired round's exchange runs on pools of this test's own, declared
  // after what the rounds point at: they are stopped and joined, and their
  // threads' recycled coroutine frames freed, before the test ends, so
  // nothing of it is still held when the program exits.
  Pools pools;
  app.io = &pools.io;
  app.blocking = &pools.blocking;
  for (int k = 0; k < 3; ++k) {
    shop.exec("UPDATE products SET title = 'p1 " + std::to_string(k) + "' WHERE id = 'p1'");
    EXPECT_TRUE(woken_round_ends_beside_a_sale(app, kept)) << "woken round " << k << " waited for the sale";
  }

  // Paired with a register that refuses the connection: the round reads its
  // plan under the shared side, after the sale, and records the failure.
  shop.exec(
      "INSERT INTO lan_sync_peers (peer_terminal_id, endpoint, invite_id, secret, terminal_code, created_at) "
      "VALUES ('peer-1', '127.0.0.1:1', 'inv-1', 'secret', 2, 't')");
  EXPECT_FALSE(woken_round_ends_beside_a_sale(app, kept));
  EXPECT_NE(shop.text("SELECT last_error FROM lan_sync_peers WHERE peer_terminal_id = 'peer-1'"), "<null>");
}

TEST(LanLoopConnection, KeptConnectionClosesWithTheDatabaseFiles) {
  count_opens();
  Shop shop;
  shop.db.reset();  // only the loop's connection is left
  const auto path = shop.dir / "pos.db";
  Loop loop(shop.dir.path());
  loop.wait_rounds(1);
  int opens = g_main_db_opens.load();
  loop.wake_and_wait();
  ASSERT_EQ(g_main_db_opens.load(), opens);  // kept open across rounds

  // Re-encryption and restore: closed under the write side, so the next
  // round has to open the file again.
  {
    auto writer = loop.lock.write();
    loop.lock.close_kept_connections(writer);
  }
  loop.wake_and_wait();
  EXPECT_EQ(g_main_db_opens.load(), opens + 1);

  // Exit: closed for good; the files go and no round brings them back.
  {
    auto writer = loop.lock.write();
    loop.lock.close_kept_connections(writer, true);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  }
  opens = g_main_db_opens.load();
  loop.wake_and_wait();
  loop.wake_and_wait();
  EXPECT_EQ(g_main_db_opens.load(), opens);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
