// The small shared helpers every module leans on: failure pass-up, the
// settings reader, SHA-256 and ASCII case folding.
#include <gtest/gtest.h>

#include <memory>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/hex.hpp"
#include "common/settings_rows.hpp"
#include "common/sha256.hpp"
#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"

namespace vpos {
namespace {

// Counts every call, successful or not, so the test can tell how often a macro evaluates its
// argument.
Result<std::unique_ptr<int>> make(bool ok, int* calls) {
  ++*calls;
  if (!ok) return fail("made nothing");
  return std::make_unique<int>(7);
}

// Move-only values, one evaluation, the error passed up unchanged, and an
// assignment into an existing place.
Result<int> twice(bool ok, int* calls) {
  // On failure the function returns here, after one call to make. On success the VPOS_TRY below
  // makes the second call, and the result is 7 * 2 = 14.
  VPOS_TRY_ASSIGN(auto p, make(ok, calls));
  int out = 0;
  // The target is the variable declared above, not a new declaration.
  VPOS_TRY_ASSIGN(out, Result<int>(*p * 2));
  VPOS_TRY(make(ok, calls));
  return out;
}

TEST(Try, PassesTheFailureUpOnceAndTheValueOn) {
  int calls = 0;
  auto r = twice(true, &calls);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 14);
  EXPECT_EQ(calls, 2);
  calls = 0;
  auto e = twice(false, &calls);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "made nothing");
  EXPECT_EQ(calls, 1);
}

TEST(SettingText, MissingRowIsNoValueAndAFailedReadIsAFailure) {
  auto db = sqlite_open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db) << db.error().message;
  // The 4000-character value must go in before the length limit drops to 1000, or the insert
  // itself would be refused.
  ASSERT_TRUE(sqlite_exec(db->get(),
                          "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                          "INSERT INTO settings VALUES ('a', 'x'), ('long', printf('%.*c', 4000, 'y'))"));
  // A row longer than the connection's limit cannot be read.
  sqlite3_limit(db->get(), SQLITE_LIMIT_LENGTH, 1000);
  StatementCache cache(db->get());
  // The same reads run through the plain connection and through the statement cache, which must
  // agree.
  for (bool cached : {false, true}) {
    auto read = [&](const char* key) { return cached ? setting_text(cache, key) : setting_text(db->get(), key); };
    auto a = read("a");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(*a, "x");
    auto none = read("b");
    // Two layers: the Result holds a success, and the optional inside it is empty because no row
    // has that key.
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);
    // The order matters: the failing read comes first, so the next one shows that a cached
    // statement left in an error state still works.
    EXPECT_FALSE(read("long")) << "cached " << cached;
    EXPECT_EQ(read("a").value(), "x") << "the kept statement is usable after a failure";
  }
}

TEST(Sha256, KnownDigestsInPartsAndAfresh) {
  EXPECT_EQ(to_hex(sha256_of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  const uint8_t c = 'c';
  // One digest is fed through a literal, a string_view and a byte span, and must equal the digest
  // of the whole text. The same object is then used again without being rebuilt, so bytes left
  // over from "abc" would change the second digest.
  EXPECT_EQ(h.add("a").add(std::string_view("b")).add(std::span(&c, 1)).finish(), sha256_of("abc"));
  EXPECT_EQ(h.add("abc").finish(), sha256_of("abc")) << "finish starts afresh";
}

TEST(AsciiLower, FoldsOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_lower("Content-TYPE: A-Z az 09"), "content-type: a-z az 09");
  // The bytes C3 89 are a capital E with an acute accent and must stay as they are: changing
  // single bytes from 0x80 up would damage multi-byte characters.
  EXPECT_EQ(ascii_lower("\xC3\x89t\xC3\xA9 \xD9\x86\xD9\x82\xD8\xAF"), "\xC3\x89t\xC3\xA9 \xD9\x86\xD9\x82\xD8\xAF");
}

}  // namespace
}  // namespace vpos
