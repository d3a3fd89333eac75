// The SQL facility's statement runner and the page-call responder.
#include <gtest/gtest.h>

#include "shell/ipc.hpp"
#include "shell/sql.hpp"

namespace vpos::shell {
namespace {

// Runs single statements through sql_execute and sql_select on an in-memory database and compares
// the JSON that comes back, or the exact refusal text. Each SQL test takes its own connection from
// memory_db, so rows and ids do not carry over from one test to another. The last test needs no
// database: it records the calls Responders make to their callback.
SqliteDb memory_db() {
  auto db = sqlite_open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db);
  EXPECT_TRUE(sqlite_exec(db->get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, v)"));
  return std::move(*db);
}

TEST(SqlFacility, ValuesBindAndColumnsComeBackByType) {
  auto db = memory_db();
  struct Case {
    json value;
    json stored;  // what a select returns
  } cases[] = {
      {nullptr, nullptr},
      {true, 1},
      {-9007199254740991LL, -9007199254740991LL},
      {1.5, 1.5},
      {"مرحبا", "مرحبا"},
      {json::array({1, "a"}), R"([1,"a"])"},
      {json{{"k", 1}}, R"({"k":1})"},
  };
  for (const Case& c : cases) {
    auto ins = sql_execute(db.get(), "INSERT INTO t(v) VALUES (?)", json::array({c.value}));
    ASSERT_TRUE(ins) << ins.error().message;
    EXPECT_EQ((*ins)[0], 1);
    // An insert answers with the changed row count at 0 and the new row's id at 1; binding that id
    // reads back this case's row alone.
    auto rows = sql_select(db.get(), "SELECT v FROM t WHERE id = ?", json::array({(*ins)[1]}));
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, json::array({json{{"v", c.stored}}})) << c.value.dump();
  }
  auto blob = sql_select(db.get(), "SELECT x'00ff' AS b", json::array());
  EXPECT_EQ(*blob, json::array({json{{"b", json::array({0, 255})}}}));
}

TEST(SqlFacility, RefusesWhatCannotRunAsOneStatement) {
  auto db = memory_db();
  struct Case {
    const char* query;
    json values;
    const char* error;
  } cases[] = {
      {"INSERT INTO t(v) VALUES (1); DELETE FROM t", json::array(), "Only one statement can run per call"},
      {"SELECT ?", json::array(), "The query takes 1 values but 0 were given"},
      {"SELECT 1", json::array({1}), "The query takes 0 values but 1 were given"},
      {"SELECT ?", json{{"a", 1}}, "Query values must be an array"},
      {"SELECT ?", json::array({18446744073709551615ULL}), "Query value 1 is out of range"},
      {"", json::array(), "The query has no statement"},
      {"SELEC 1", json::array(), "near \"SELEC\": syntax error"},
  };
  // 18446744073709551615 is above the largest signed 64-bit integer SQLite can hold, so it is
  // refused rather than wrapped to -1. The message counts values from 1.
  for (const Case& c : cases) {
    auto r = sql_execute(db.get(), c.query, c.values);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().message, c.error) << c.query;
  }
  // A trailing semicolon or comment is still one statement.
  EXPECT_TRUE(sql_execute(db.get(), "INSERT INTO t(v) VALUES (2); -- done", json::array()));
  // Had the first case run its INSERT before refusing the DELETE, this would count 2.
  EXPECT_EQ(sql_select(db.get(), "SELECT COUNT(*) AS n FROM t", nullptr).value(), json::array({json{{"n", 1}}}));
}

TEST(SqlFacility, NumberedValuesBindByTheirNumberWhereverTheyStand) {
  auto db = memory_db();
  ASSERT_TRUE(sql_execute(db.get(), "INSERT INTO t(id, v) VALUES ($1, $2)", json::array({7, "old"})));
  // $2 appears first and $1 twice: the values still go by their numbers.
  auto up = sql_execute(db.get(), "UPDATE t SET v = $2 WHERE id = $1 AND id = $1", json::array({7, "new"}));
  ASSERT_TRUE(up) << up.error().message;
  // SQLite numbers $ parameters by first appearance, so here $2 gets index 1 and $1 index 2. Bound
  // by position, the update would look for id 'new' and change 0 rows.
  EXPECT_EQ((*up)[0], 1);
  EXPECT_EQ(sql_select(db.get(), "SELECT v FROM t WHERE id = $1", json::array({7})).value(),
            json::array({json{{"v", "new"}}}));
}

TEST(Responder, AnswersExactlyOnceAndNeverLeavesThePageWaiting) {
  std::vector<std::pair<bool, std::string>> seen;
  {
    Responder r([&](bool ok, std::string p) { seen.emplace_back(ok, p); });
    r.resolve(json{{"a", 1}});
    r.reject("late");
    r.resolve(2);
  }
  {
    Responder dropped([&](bool ok, std::string p) { seen.emplace_back(ok, p); });
  }
  {
    Responder bad_text([&](bool ok, std::string p) { seen.emplace_back(ok, p); });
    bad_text.resolve(std::string("\xff"));  // not UTF-8: replaced, never thrown
  }
  // The late reject and the second resolve leave no entry; the responder dropped unanswered adds
  // one from its destructor.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<bool, std::string>{true, R"({"a":1})"}));
  EXPECT_EQ(seen[1], (std::pair<bool, std::string>{false, "The command ended without an answer"}));
  // The lone byte FF becomes U+FFFD, which is EF BF BD in UTF-8, inside JSON quotes.
  EXPECT_EQ(seen[2], (std::pair<bool, std::string>{true, "\"\xEF\xBF\xBD\""}));
}

}  // namespace
}  // namespace vpos::shell
