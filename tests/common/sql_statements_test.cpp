// The shared statement helpers: how they word failures, bind values, read
// the first value, and leave a kept statement.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/sql_statements.hpp"
#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"

namespace vpos {
namespace {

SqliteDb memory_db() {
  auto db = sqlite_open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db) << db.error().message;
  EXPECT_TRUE(sqlite_exec(db->get(), "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, x TEXT)"));
  return std::move(*db);
}

// Each failure carries its label once, before SQLite's own text, in both
// forms; an empty label leaves SQLite's text as it is.
TEST(SqlStatements, FailuresCarryTheLabelOrSqliteTextAlone) {
  SqliteDb db = memory_db();
  StatementCache cache(db.get());
  ASSERT_TRUE(sql_run(cache, "Seed", "INSERT INTO t (k) VALUES ($1)", "a"));
  for (bool kept : {false, true}) {
    auto run = [&](std::string_view label, std::string_view sql) {
      return kept ? sql_run(cache, label, sql, "a") : sql_run(db.get(), label, sql, "a");
    };
    auto text = [&](std::string_view label, std::string_view sql) {
      return kept ? sql_text(cache, label, sql) : sql_text(db.get(), label, sql);
    };
    auto bad_sql = run("Save row", "INSERT INTO missing VALUES ($1)");
    ASSERT_FALSE(bad_sql);
    EXPECT_EQ(bad_sql.error().message, "Save row: no such table: missing") << "kept " << kept;
    auto bad_step = run("Save row", "INSERT INTO t (k) VALUES ($1)");
    ASSERT_FALSE(bad_step);
    EXPECT_EQ(bad_step.error().message, "Save row: UNIQUE constraint failed: t.k") << "kept " << kept;
    EXPECT_EQ(run("", "INSERT INTO t (k) VALUES ($1)").error().message, "UNIQUE constraint failed: t.k");
    auto bad_read = text("Read row", "SELECT abs(-9223372036854775807 - 1)");
    ASSERT_FALSE(bad_read);
    EXPECT_EQ(bad_read.error().message, "Read row: integer overflow") << "kept " << kept;
  }
}

// Values bind in order from $1, an empty optional and nullptr as NULL; a row
// is there or not, and the first value reads as nullopt both without a row
// and for NULL.
TEST(SqlStatements, BindInOrderAndReadTheFirstValue) {
  SqliteDb db = memory_db();
  StatementCache cache(db.get());
  const std::optional<std::string> none;
  ASSERT_TRUE(sql_run(cache, "Seed", "INSERT INTO t (k, n, x) VALUES ($1, $2, $3)", "a", 7, std::string("x")));
  ASSERT_TRUE(sql_run(db.get(), "Seed", "INSERT INTO t (k, n, x) VALUES ($1, $2, $3)", "b", nullptr, none));
  ASSERT_TRUE(sql_run(db.get(), "Seed", "INSERT INTO t (k, n, x) VALUES (?, ?, ?)", "c", int64_t(1) << 40, "?"));

  EXPECT_EQ(sql_int(cache, "Read", "SELECT n FROM t WHERE k = $1", "a").value(), 7);
  EXPECT_EQ(sql_int(db.get(), "Read", "SELECT n FROM t WHERE k = $1", "c").value(), int64_t(1) << 40);
  EXPECT_EQ(sql_text(cache, "Read", "SELECT x FROM t WHERE k = $1", "c").value(), "?");
  EXPECT_EQ(sql_text(db.get(), "Read", "SELECT x || k FROM t WHERE n = $1 AND k = $2", 7, "a").value(), "xa");
  auto row = sql_row(db.get(), "Read", "SELECT n, x FROM t WHERE k = $1", "a");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->int64(0), 7);
  EXPECT_EQ((*row)->text(1), "x");
  EXPECT_FALSE(sql_row(db.get(), "Read", "SELECT n FROM t WHERE k = $1", "missing").value());
  for (const char* key : {"b", "missing"}) {
    EXPECT_EQ(sql_int(cache, "Read", "SELECT n FROM t WHERE k = $1", key).value(), std::nullopt) << key;
    EXPECT_EQ(sql_text(db.get(), "Read", "SELECT x FROM t WHERE k = $1", key).value(), std::nullopt) << key;
  }
}

// The kept form hands out the cache's one statement each time, with nothing
// bound from its last use; a single value read leaves it reset, while a row
// from sql_row stays readable until the caller is done.
TEST(SqlStatements, KeptStatementsAreReusedAndNoReadStaysOpen) {
  SqliteDb db = memory_db();
  StatementCache cache(db.get());
  ASSERT_TRUE(sql_run(db.get(), "Seed", "INSERT INTO t (k, n) VALUES ('a', 1), ('b', 2)"));
  constexpr const char* kSql = "SELECT n FROM t WHERE k = $1 OR $1 IS NULL ORDER BY n";

  auto first = sql_prepare(cache, "Read", kSql, "b");
  ASSERT_TRUE(first);
  auto value = sql_int(cache, "Read", kSql);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, 1) << "unbound, $1 is NULL";
  EXPECT_FALSE(sqlite3_stmt_busy((*first)->raw())) << "the value was read and the statement reset";

  auto row = sql_row(cache, "Read", kSql, "b");
  ASSERT_TRUE(row);
  ASSERT_EQ(*row, *first) << "the one kept statement";
  EXPECT_EQ((*row)->int64(0), 2);
  EXPECT_TRUE(sqlite3_stmt_busy((*row)->raw()));
  cache.reset_all();
  auto none = sql_row(cache, "Read", kSql, "missing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
}  // namespace vpos
