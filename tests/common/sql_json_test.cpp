// Value conversions between the UI's JSON and SQLite, both directions.
#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "common/sql_json.hpp"

using namespace vpos;

namespace {
// Each instance owns a separate in-memory database that lives as long as the struct, so a table
// made through one select is there for the next and gone when the test ends.
struct Mem {
  SqliteDb db = std::move(*sqlite_open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));

  // Runs one statement through both conversions: the JSON array is bound, then the rows are
  // collected. A conversion failure comes back as a JSON string instead of an array of rows, so
  // one EXPECT_EQ can check either outcome. Statements without rows, such as CREATE TABLE, go
  // through here too.
  json select(const std::string& sql, const json& values = json::array()) {
    auto st = Stmt::prepare(db.get(), sql);
    EXPECT_TRUE(st) << st.error().message;
    auto b = bind_json_values(st->raw(), values);
    EXPECT_TRUE(b) << b.error().message;
    auto rows = collect_rows(db.get(), st->raw());
    EXPECT_FALSE(rows.step_error);
    if (rows.conversion_error) return json(rows.conversion_error->message);
    return rows.rows;
  }
};
}  // namespace

TEST(BindJsonValues, EachJsonTypeBindsAsSpecified) {
  Mem m;
  struct Case {
    json value;
    json typeof_and_value;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would show. 1e2 is a whole number but parses as a float, hence real. Arrays and objects bind
  // as their compact JSON text, with "a" before "b" whatever order they were written in.
  std::vector<Case> cases = {
      {nullptr, {"null", nullptr}},
      {"\u0634\u0627\u064a", {"text", "\u0634\u0627\u064a"}},
      {int64_t(9007199254740993), {"integer", int64_t(9007199254740993)}},
      {int64_t(-5), {"integer", -5}},
      {uint64_t(9223372036854775807ull), {"integer", int64_t(9223372036854775807ll)}},
      {true, {"integer", 1}},
      {false, {"integer", 0}},
      {1.5, {"real", 1.5}},
      {json::parse("1e2"), {"real", 100.0}},
      {json::array({1, 2}), {"text", "[1,2]"}},
      {json{{"b", 1}, {"a", "x"}}, {"text", "{\"a\":\"x\",\"b\":1}"}},
  };
  for (auto& c : cases) {
    auto rows = m.select("SELECT typeof($1) AS t, $1 AS v", json::array({c.value}));
    ASSERT_EQ(rows.size(), 1u) << c.value.dump();
    EXPECT_EQ(rows[0]["t"], c.typeof_and_value[0]) << c.value.dump();
    EXPECT_EQ(rows[0]["v"], c.typeof_and_value[1]) << c.value.dump();
  }
  // "$1" is the first element wherever it appears; "?" binds by position.
  EXPECT_EQ(m.select("SELECT $2 AS b, $1 AS a", json::array({"first", "second"})),
            json::parse(R"([{"a":"first","b":"second"}])"));
  EXPECT_EQ(m.select("SELECT ? AS a, ? AS b", json::array({1, 2})), json::parse(R"([{"a":1,"b":2}])"));
  EXPECT_EQ(m.select("SELECT ?2 AS b, ?1 AS a", json::array({1, 2})), json::parse(R"([{"a":1,"b":2}])"));
  // SQLite numbers :x as parameter 1 and $3 as parameter 2. The first takes its element by that
  // position, the second by the number in its name, and the unused second element is no error.
  EXPECT_EQ(m.select("SELECT :x AS a, $3 AS c", json::array({1, 2, 3})), json::parse(R"([{"a":1,"c":3}])"));

  // Prepared by hand because select would report the refused bind as a test failure.
  auto st = Stmt::prepare(m.db.get(), "SELECT $1");
  auto r = bind_json_values(st->raw(), json::array({uint64_t(18446744073709551615ull)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Transaction value 1 is outside the 64-bit integer range");
}

TEST(RowsToJson, StorageClassesKeysAndFailures) {
  Mem m;
  EXPECT_EQ(m.select("SELECT x'0102' AS blob, 1.5 AS real, NULL AS n, 42 AS i, 'نص' AS t"),
            json::parse(R"([{"blob":[1,2],"i":42,"n":null,"real":1.5,"t":"نص"}])"));
  // Keys in ascending byte order; a repeated name keeps the later column.
  auto rows = m.select("SELECT 1 AS b, 2 AS a, 1 AS id, 2 AS id");
  // Comparing the dumped text pins the key order as well as the values.
  EXPECT_EQ(rows[0].dump(), R"({"a":2,"b":1,"id":2})");
  // Storage class, not declared type.
  m.select("CREATE TABLE t(n INTEGER, s TEXT)");
  // Column affinity acts on insert: 'abc' cannot become an integer and stays text, while 12 is
  // stored as the text "12".
  m.select("INSERT INTO t VALUES('abc', 12)");
  EXPECT_EQ(m.select("SELECT n, s FROM t"), json::parse(R"([{"n":"abc","s":"12"}])"));
  // SQLite reads 1e999 as infinity, for which JSON has no number.
  EXPECT_EQ(m.select("SELECT 1e999 AS x"), json("Transaction result contained a non-finite number"));
  EXPECT_EQ(m.select("SELECT CAST(x'ff' AS TEXT) AS x"), json("Decode transaction text: invalid UTF-8"));
  EXPECT_EQ(m.select("SELECT 1 WHERE 0"), json::array());
}
