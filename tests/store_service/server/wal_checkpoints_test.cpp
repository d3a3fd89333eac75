// The store's WAL checkpoints off the commands' path: a watched connection's
// commit leaves the log as it is, however long; the checkpoint handed to the
// blocking pool folds it into the database file; once the watch ends the
// connection checkpoints in its commits again, as SQLite does by itself.
#include <gtest/gtest.h>

#include <filesystem>

#include "store_service/server/wal_checkpoints.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vpos {
namespace {

namespace fs = std::filesystem;

// One transaction that leaves some 1,100 pages of 4 KiB in the log.
void write_past_the_threshold(sqlite3* db) {
  ASSERT_TRUE(sqlite_exec(db,
                          "BEGIN IMMEDIATE;"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1100) "
                          "INSERT INTO pad(b) SELECT randomblob(4000) FROM n;"
                          "COMMIT"));
}

TEST(WalCheckpoints, WatchedCommitsLeaveTheLogToTheCheckpointAfterThem) {
  testing::TempDir dir;
  const fs::path db_path = dir / "pos.db";
  {
    auto created = sqlite_open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(created);
    ASSERT_TRUE(
        sqlite_exec(created->get(), "PRAGMA journal_mode=WAL; CREATE TABLE pad(id INTEGER PRIMARY KEY, b BLOB)"));
  }
  PoolOptions options;
  options.path = db_path;
  auto opened = ConnectionPool::open(options);
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<ConnectionPool> pool = *opened;
  asio::thread_pool blocking{2};
  WalCheckpoints checkpoints;
  constexpr uintmax_t kLogged = 1100 * 4000;

  // Nothing is due before any counted commit: nothing starts.
  checkpoints.start_if_due(pool, blocking);
  EXPECT_FALSE(checkpoints.running());

  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    {
      WalCheckpoints::Watch watch{checkpoints, conn->get()};
      write_past_the_threshold(conn->get());
    }
    // The commit folded nothing in: its pages are all still in the log.
    EXPECT_TRUE(checkpoints.due());
    EXPECT_LT(fs::file_size(db_path), kLogged / 4);
    EXPECT_GE(fs::file_size(db_path.string() + "-wal"), kLogged);
  }

  checkpoints.start_if_due(pool, blocking);
  EXPECT_TRUE(testing::eventually([&] { return !checkpoints.running(); }));
  EXPECT_GE(fs::file_size(db_path), kLogged);

  // Without the watch the connection's own commit checkpoints again.
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    const uintmax_t before = fs::file_size(db_path);
    write_past_the_threshold(conn->get());
    EXPECT_GE(fs::file_size(db_path), before + kLogged);
  }
  blocking.join();
  pool->close();
}

}  // namespace
}  // namespace vpos
