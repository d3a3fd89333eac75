// Shared helpers: identifier order, time-stamp forms, canonical JSON and the
// strict reader, the rounding primitive, DbLock and its fence, bounded calls.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "common/base64.hpp"
#include "common/bounded_call.hpp"
#include "common/canonical_json.hpp"
#include "common/db_lock.hpp"
#include "common/ids.hpp"
#include "common/money.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;

TEST(Ids, Uuid7FormAndStrictOrder) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string prev = new_record_id();
  ASSERT_TRUE(std::regex_match(prev, form)) << prev;
  for (int i = 0; i < 20000; ++i) {
    std::string next = new_record_id();
    ASSERT_TRUE(std::regex_match(next, form)) << next;
    ASSERT_LT(prev, next);
    prev = next;
  }
}

TEST(Time, Forms) {
  using namespace std::chrono;
  sys_time<nanoseconds> t{nanoseconds(1765841440123456000LL)};
  EXPECT_EQ(format_rfc3339_millis(t), "2025-12-15T23:30:40.123Z");
  EXPECT_EQ(format_rfc3339_offset(t), "2025-12-15T23:30:40.123456+00:00");
  sys_time<nanoseconds> whole{nanoseconds(1765841440000000000LL)};
  EXPECT_EQ(format_rfc3339_offset(whole), "2025-12-15T23:30:40+00:00");
  // Fractions come in groups of three digits, never trimmed inside a group.
  EXPECT_EQ(format_rfc3339_offset(sys_time<nanoseconds>{nanoseconds(1765841440120000000LL)}),
            "2025-12-15T23:30:40.120+00:00");
  EXPECT_EQ(format_rfc3339_offset(sys_time<nanoseconds>{nanoseconds(1765841440000000500LL)}),
            "2025-12-15T23:30:40.000000500+00:00");
  EXPECT_EQ(format_rfc3339_offset(sys_time<nanoseconds>{nanoseconds(1765841440100100000LL)}),
            "2025-12-15T23:30:40.100100+00:00");
}

TEST(Base64Url, StrictRoundTripsAndRefusals) {
  for (size_t n = 0; n < 40; ++n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 37 + 250);
    std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.size(), n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0));
    auto back = base64url_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(base64url_encode(std::string_view("\xfb\xff", 2)), "-_8");
  struct Case {
    const char* text;
    bool ok;
  };
  for (Case c : {Case{"AAAAAAAAAAAAAAAA", true}, Case{"AAAAAAAAAAAAAAA=", false}, Case{"AAAA+AAA", false},
                 Case{"AAAA/AAA", false}, Case{"AAAAA", false}, Case{"AB", false}, Case{"AQ", true}, Case{"AAB", false},
                 Case{"AAE", true}, Case{"AA A", false}, Case{"", true}})
    EXPECT_EQ(base64url_decode(c.text).has_value(), c.ok) << c.text;
}

TEST(CanonicalJson, SortsKeysAtEveryDepthAndIsCompact) {
  auto v = json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":null},"é":"ü"})");
  EXPECT_EQ(canonical_json(v), R"({"a":{"B":null,"z":[{"x":2,"y":1}]},"b":1,"é":"ü"})");
}

TEST(CanonicalJson, StrictReaderRefusesDuplicatesAndTrailingData) {
  // A duplicate's text is compared whole; an invalid text by its start.
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {std::string("{}\0x", 4), "Invalid JSON"},
      {std::string("[1]\0", 4), "Invalid JSON"},
      {R"({"a":1,"b":[1,{"c":2}]})", nullptr},
      {R"({"a":1,"a":2})", "Duplicate JSON key: a"},
      {R"({"x":{"a":1,"a":1}})", "Duplicate JSON key: a"},
      {R"([{"a":1},{"a":1}])", nullptr},
      // The same key in objects inside one another or side by side.
      {R"({"a":{"a":{"a":1}},"b":[{"a":1,"b":2},{"a":[],"b":{}}],"c":{"b":null}})", nullptr},
      // The repeated value of another kind than the first, and holding
      // more: the first repeated key read is the one named.
      {R"({"a":1,"a":{"b":2,"b":3}})", "Duplicate JSON key: a"},
      {R"({"a":[1],"a":{"b":1}})", "Duplicate JSON key: a"},
      {R"({"a":{"b":[1,2]},"a":[{"c":1}],"d":0})", "Duplicate JSON key: a"},
      {R"({"a":{"b":1,"b":2},"a":3})", "Duplicate JSON key: b"},
      {R"([[{"k":1}],{"k":2,"x":{"k":3,"k":4}},{"k":5,"k":6}])", "Duplicate JSON key: k"},
      // Keys compared as decoded, the empty key among them.
      {R"({"a":1,"\u0061":2})", "Duplicate JSON key: a"},
      {R"({"":1,"":2})", "Duplicate JSON key: "},
      {R"({"\u00e9":1,"é":2})", "Duplicate JSON key: é"},
      // Keys and texts longer than a short string's own room, numbers after them.
      {R"({"a key longer than a short string":"a text longer than a short string","n":-12.5e3,)"
       R"("another key longer than that":["another text longer than that",18446744073709551615,-1]})",
       nullptr},
      {R"({"a":1} x)", "Invalid JSON"},
      {R"({"a":)", "Invalid JSON"},
      {R"({"a":1,"a":2)", "Invalid JSON"},  // no JSON at all, though it repeats a key first
      {R"({"a":1,"a":2} x)", "Invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->dump(), json::parse(c.text).dump());
    } else {
      ASSERT_FALSE(r) << c.text;
      if (std::string_view(c.error).starts_with("Duplicate")) EXPECT_EQ(r.error().message, c.error) << c.text;
      else EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    }
  }
}

TEST(Money, DivRoundHalfEven) {
  struct Case {
    __int128 n, d;
    int64_t q;
  } cases[] = {{5, 2, 2},   {7, 2, 4}, {-5, 2, -2},     {-7, 2, -4},     {1, 3, 0},        {2, 3, 1},
               {-2, 3, -1}, {0, 7, 0}, {1500, 1000, 2}, {2500, 1000, 2}, {-1500, 1000, -2}};
  for (const auto& c : cases) {
    auto r = div_round_half_even(c.n, c.d);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.q) << int64_t(c.n) << "/" << int64_t(c.d);
  }
  __int128 big = __int128(INT64_MAX) * 4;
  auto r = div_round_half_even(big, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Amount is too large");
}

TEST(DbLock, WriterExcludesReadersAndIsNotStarved) {
  DbLock lock;
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> overlap{false};
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard l(order_mutex);
    order.push_back(who);
  };
  auto r1 = lock.read();
  ++readers;
  // A writer queues behind the held reader...
  std::thread w([&] {
    auto g = lock.write();
    if (++writers != 1 || readers.load() != 0) overlap = true;
    note("writer");
    --writers;
  });
  ASSERT_TRUE(vpos::testing::eventually([&] { return lock.waiting() == 1; }));
  // ...and a later reader queues behind the writer, though only readers hold
  // the lock: it must not overtake.
  std::thread r([&] {
    auto g = lock.read();
    ++readers;
    if (writers.load() != 0) overlap = true;
    note("reader");
    --readers;
  });
  ASSERT_TRUE(vpos::testing::eventually([&] { return lock.waiting() == 2; }));
  --readers;
  r1.release();
  w.join();
  r.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));

  // Many readers and writers at once: a writer is always alone.
  std::vector<std::thread> crowd;
  for (int t = 0; t < 6; ++t)
    crowd.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 3 == 0) {
          auto g = lock.write();
          if (++writers != 1 || readers.load() != 0) overlap = true;
          --writers;
        } else {
          auto g = lock.read();
          ++readers;
          if (writers.load() != 0) overlap = true;
          --readers;
        }
      }
    });
  for (auto& t : crowd) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(DbLock, KeptConnectionsAreClosedOnlyUnderTheWriteSide) {
  DbLock lock;
  int closed_a = 0, closed_b = 0;
  auto a = lock.keep_connection([&] { ++closed_a; });
  {
    auto b = lock.keep_connection([&] { ++closed_b; });
    auto reader = lock.read();
    EXPECT_THROW(lock.close_kept_connections(reader), std::logic_error);
    DbLock other;
    auto foreign = other.write();
    EXPECT_THROW(lock.close_kept_connections(foreign), std::logic_error);
    reader.release();
    auto writer = lock.write();
    lock.close_kept_connections(writer);
    EXPECT_EQ(closed_a, 1);
    EXPECT_EQ(closed_b, 1);
    EXPECT_FALSE(lock.closed_for_good());
  }
  // b left the fence: only a is closed again; the exit closes for good.
  auto writer = lock.write();
  lock.close_kept_connections(writer, true);
  EXPECT_EQ(closed_a, 2);
  EXPECT_EQ(closed_b, 1);
  EXPECT_TRUE(lock.closed_for_good());
}

TEST(BoundedCall, AnswersInTimeOrGivesUpWithoutWaitingForTheCall) {
  EXPECT_EQ(call_within<int>(std::chrono::seconds(30), "late", [] { return Result<int>(7); }).value(), 7);
  EXPECT_EQ(
      call_within<int>(std::chrono::seconds(30), "late", [] { return Result<int>(fail("refused")); }).error().message,
      "refused");
  // A call that hangs: the caller gets the time-out text while it still runs.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto r = call_within<int>(std::chrono::milliseconds(50), "name resolution timed out",
                            [gate = release->get_future().share(), finished]() -> Result<int> {
                              gate.wait();
                              *finished = true;
                              return 1;
                            });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "name resolution timed out");
  EXPECT_FALSE(finished->load());
  release->set_value();
}

TEST(DbLock, TimedWaitGivesUpAndLeavesTheQueue) {
  DbLock lock;
  auto w = lock.write();
  EXPECT_FALSE(lock.try_write_for(std::chrono::milliseconds(20)).has_value());
  w.release();
  EXPECT_EQ(lock.waiting(), 0u);
  // The lock is free: a generous wait returns at once.
  auto again = lock.try_write_for(std::chrono::seconds(60));
  EXPECT_TRUE(again.has_value());
}

// Every connection, the native ones included: a literal pointer never
// replaces fts3_tokenizer's (the system SQLite enables that form), and SQL
// cannot rewrite the schema or the file's raw structure. The connection's
// SQL still creates and uses an fts3 table.
TEST(SqliteOpen, EveryConnectionKeepsSqlFromPointersAndTheRawSchema) {
  vpos::testing::TempDir dir;
  auto db = sqlite_open(dir / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(sqlite_exec(db->get(), "CREATE TABLE t(a)"));
  for (const char* sql : {"SELECT fts3_tokenizer('simple', x'4141414141414141')",
                          "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE t(b)'"})
    EXPECT_FALSE(sqlite_exec(db->get(), sql)) << sql;
  EXPECT_EQ(sqlite_query_text(db->get(), "PRAGMA journal_mode = OFF")->value_or(""), "delete");
  ASSERT_TRUE(sqlite_exec(db->get(),
                          "CREATE VIRTUAL TABLE words USING fts3(x, tokenize=simple);"
                          "INSERT INTO words(x) VALUES ('still works')"));
  EXPECT_EQ(sqlite_query_int(db->get(), "SELECT COUNT(*) FROM words WHERE x MATCH 'works'")->value_or(0), 1);
  EXPECT_EQ(sqlite_query_text(db->get(), "SELECT sql FROM sqlite_master WHERE name = 't'")->value_or(""),
            "CREATE TABLE t(a)");
}
