// The desktop sale command's kept connection: kept across sales, closed by
// DbLock's fence and opened again, never used on a file put in its place,
// never opened again once the exit sequence has closed the database.
#include <gtest/gtest.h>

#include "sales/writer_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

struct KeptSaleConnection : ShopFixture {
  CommitSaleInput cart() { return make_cart({make_line(1000, 100, 0, 0, "p1")}, {pay("cash", 100)}); }
  void SetUp() override {
    ShopFixture::SetUp();
    add_product(raw(), "p1", 1000000);
  }
};

}  // namespace

TEST_F(KeptSaleConnection, StaysOpenAcrossSalesAndReopensAfterTheFenceClosedIt) {
  ASSERT_FALSE(connection.is_open());
  auto first = commit(cart());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(connection.is_open());
  ASSERT_TRUE(commit(cart()));
  EXPECT_TRUE(connection.is_open());
  // Nothing of the kept connection is still reading between sales: a
  // TRUNCATE checkpoint (what re-encryption starts with) goes all the way.
  EXPECT_EQ(count(raw(), "PRAGMA wal_checkpoint(TRUNCATE)"), 0);

  {
    auto writer = lock.write();
    lock.close_kept_connections(writer);
  }
  EXPECT_FALSE(connection.is_open());
  auto third = commit(cart());
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->receipt_no, 3);
  EXPECT_TRUE(connection.is_open());
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM sales"), 3);
}

TEST_F(KeptSaleConnection, ASaleAfterTheFileWasReplacedGoesIntoTheNewFileAndKeepsItsJournal) {
  ASSERT_TRUE(commit(cart()));
  ASSERT_TRUE(connection.is_open());
  // Another file takes pos.db's place without the fence (the way a careless
  // restore would): a copy of the shop with one more product, whose row is
  // still only in the new file's journal, held by a connection of its own.
  exec_ok(raw(), "VACUUM INTO '" + (dir / "new.db").string() + "'");
  db.reset();
  for (const char* f : {"pos.db-wal", "pos.db-shm"}) fs::remove(dir / f);
  fs::rename(dir / "new.db", path);
  SqliteDb fresh = open_test_db(path);
  exec_ok(fresh.get(), "PRAGMA wal_autocheckpoint = 0");
  add_product(fresh.get(), "p2", 5000);
  ASSERT_TRUE(fs::exists(dir / "pos.db-wal"));

  auto second = commit(cart());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->receipt_no, 2);

  // Read by a connection of its own: both sales and the journalled product
  // are there, so the stale connection neither wrote elsewhere nor took the
  // new file's journal with it when it closed.
  SqliteDb reader = open_test_db(path);
  EXPECT_EQ(count(reader.get(), "SELECT COUNT(*) FROM sales"), 2);
  EXPECT_EQ(count(reader.get(), "SELECT COUNT(*) FROM products WHERE id = 'p2'"), 1);

  // Gone altogether: refused, and the connection on it let go.
  reader.reset();
  fresh.reset();
  for (const char* f : {"pos.db", "pos.db-wal", "pos.db-shm"}) fs::remove(dir / f);
  auto missing = commit(cart());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Database not found");
  EXPECT_FALSE(connection.is_open());
}

TEST_F(KeptSaleConnection, NeverOpensAgainOnceTheExitClosedTheDatabase) {
  ASSERT_TRUE(commit(cart()));
  {
    auto writer = lock.write();
    lock.close_kept_connections(writer, true);
  }
  EXPECT_FALSE(connection.is_open());
  auto refused = commit(cart());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kDatabaseClosedForExit);
  EXPECT_FALSE(connection.is_open());
  EXPECT_EQ(count(raw(), "SELECT COUNT(*) FROM sales"), 1);
}
