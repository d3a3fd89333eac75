// The connection pool: its bound, the wait for a free connection, the end
// of idle and old connections, and the close that waits for every holder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/sqlite.hpp"
#include "db_crypto/pool.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;
using namespace std::chrono_literals;

namespace {
std::filesystem::path make_db(const TempDir& dir) {
  auto path = dir / "pos.db";
  auto db = sqlite_open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(sqlite_exec(db->get(), "CREATE TABLE t(x)"));
  return path;
}
}  // namespace

TEST(ConnectionPool, NeverCreatesTheDatabase) {
  TempDir dir;
  EXPECT_FALSE(ConnectionPool::open({dir / "missing.db"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST(ConnectionPool, BoundedWaitsAndTimesOut) {
  TempDir dir;
  PoolOptions o{make_db(dir)};
  o.max_connections = 2;
  o.acquire_timeout = 200ms;
  auto pool = *ConnectionPool::open(o);
  auto a = pool->acquire(), b = pool->acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool->open_count(), 2u);
  auto c = pool->acquire();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "Timed out waiting for a database connection");
  // A waiter gets the connection the moment one comes back. Its pool waits
  // generously, so a busy machine that runs the release late does not time
  // it out; the pause only makes it likely that it is already waiting.
  PoolOptions patient = o;
  patient.acquire_timeout = 60s;
  auto second = *ConnectionPool::open(patient);
  auto x = second->acquire(), y = second->acquire();
  ASSERT_TRUE(x && y);
  auto waiter = std::async(std::launch::async, [&] {
    auto conn = second->acquire();
    return conn.has_value();
  });
  std::this_thread::sleep_for(20ms);
  *x = PooledConnection();
  EXPECT_TRUE(waiter.get());
  EXPECT_LE(second->open_count(), 2u);
}

TEST(ConnectionPool, ReturnedConnectionsLeaveNoTransactionOpen) {
  TempDir dir;
  PoolOptions o{make_db(dir)};
  o.max_connections = 1;
  auto pool = *ConnectionPool::open(o);
  {
    auto c = pool->acquire();
    ASSERT_TRUE(sqlite_exec(c->get(), "BEGIN; INSERT INTO t VALUES(1)"));
  }
  auto c = pool->acquire();
  EXPECT_TRUE(sqlite3_get_autocommit(c->get()));
  EXPECT_EQ(**sqlite_query_int(c->get(), "SELECT COUNT(*) FROM t"), 0);
}

TEST(ConnectionPool, AConnectionKeepsItsStatementsUntilItCloses) {
  TempDir dir;
  PoolOptions o{make_db(dir)};
  o.max_connections = 1;
  auto pool = *ConnectionPool::open(o);
  Stmt* kept = nullptr;
  {
    auto c = pool->acquire();
    auto st = c->statements().get("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(st);
    kept = *st;
  }
  {
    auto c = pool->acquire();
    auto st = c->statements().get("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, kept);  // the same prepared statement, back with its connection
    ASSERT_TRUE((*st)->step());
    EXPECT_EQ((*st)->int64(0), 0);
    c->discard();
  }
  // A connection made afresh starts with no statements of its own.
  auto c = pool->acquire();
  auto st = c->statements().get("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(st);
  EXPECT_EQ(sqlite3_stmt_status((*st)->raw(), SQLITE_STMTSTATUS_RUN, 0), 0);
}

TEST(ConnectionPool, IdleAndOldConnectionsAreClosed) {
  TempDir dir;
  PoolOptions o{make_db(dir)};
  o.idle_timeout = 50ms;
  auto pool = *ConnectionPool::open(o);
  EXPECT_EQ(pool->open_count(), 1u);  // the tested connection, idle now
  std::this_thread::sleep_for(80ms);
  { auto c = pool->acquire(); }  // the stale one is closed, a fresh one made
  EXPECT_EQ(pool->open_count(), 1u);
  PoolOptions short_lived{o.path};
  short_lived.max_lifetime = 30ms;
  auto old = *ConnectionPool::open(short_lived);
  auto held = old->acquire();
  std::this_thread::sleep_for(50ms);
  *held = PooledConnection();  // too old to be kept
  EXPECT_EQ(old->open_count(), 0u);
}

TEST(ConnectionPool, CloseWaitsForHoldersAndRefusesNewOnes) {
  TempDir dir;
  auto pool = *ConnectionPool::open({make_db(dir)});
  auto held = pool->acquire();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool->close();
    closed = true;
  });
  // Closing has begun (however late the closer started): it now waits for
  // the held connection, and new ones are refused.
  ASSERT_TRUE(vpos::testing::eventually([&] { return pool->is_closed(); }));
  EXPECT_FALSE(closed);
  auto refused = pool->acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Database pool is closed");
  *held = PooledConnection();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(pool->open_count(), 0u);
}

// With no file descriptor left, a new connection cannot be opened; while
// another is handed out, the request waits for it rather than failing (a
// store would answer such a failure 503 and make a register confirm).
TEST(ConnectionPool, ANewConnectionThatCannotOpenWaitsForOneToComeBack) {
  TempDir dir;
  PoolOptions o{make_db(dir)};
  o.max_connections = 2;
  auto pool = *ConnectionPool::open(o);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  auto waiting = std::async(std::launch::async, [&] { return pool->acquire(); });
  const bool waited = waiting.wait_for(500ms) == std::future_status::timeout;
  { auto back = std::move(*held); }
  auto got = waiting.get();
  for (int fd : taken) ::close(fd);
  EXPECT_TRUE(waited) << "the request failed at once";
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(pool->open_count(), 1u);
}
