#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <vector>

#include "common/canonical_json.hpp"
#include "pin_auth/pin.hpp"

namespace vpos {
namespace {

TEST(NormalizePin, MapsArabicDigitsAndChecksTheShape) {
  struct Case {
    const char* typed;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"1234", "1234"},
      {"12345678", "12345678"},
      {"\u0661\u0662\u0663\u0664", "1234"},                              // Arabic-Indic
      {"\u06F1\u06F2\u06F3\u06F4", "1234"},                              // Extended Arabic-Indic
      {"\u0660\u0669\u06F0\u06F9", "0909"},                              // both ends of both ranges
      {"1\u06622\u06F34", "12234"},                                      // mixed with ASCII
      {"\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667", "01234567"},  // 8 Arabic digits
      {"123", nullptr},
      {"123456789", nullptr},
      {"\u0661\u0662\u0663", nullptr},  // 3 digits, 6 bytes
      {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669", nullptr},
      {" 1234", nullptr},  // nothing is trimmed
      {"1234 ", nullptr},
      {"12a4", nullptr},
      {"", nullptr},
      {"\u06651234", "51234"},
      {"\u0BE7\u0BE8\u0BE9\u0BEA", nullptr},  // other scripts' digits stay as they are
      {"\uFF11\uFF12\uFF13\uFF14", nullptr},  // full-width digits too
      {"12\xD9", nullptr},                    // truncated UTF-8
      {"-123", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalize_pin(c.typed);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.typed;
      EXPECT_EQ(*r, c.expected) << c.typed;
    } else {
      ASSERT_FALSE(r.has_value()) << c.typed;
      EXPECT_EQ(r.error().message, kPinFormatError);
    }
  }
}

TEST(HashPin, WritesTheFixedFormAndVerifiesEveryDigitSpelling) {
  auto a = hash_pin("\u0664\u0663\u0662\u0661");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_TRUE(
      std::regex_match(*a, std::regex(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)")))
      << *a;
  for (const char* spelling : {"4321", "\u0664\u0663\u0662\u0661", "\u06F4\u06F3\u06F2\u06F1"})
    EXPECT_TRUE(verify_pin_hash(*normalize_pin(spelling), *a)) << spelling;
  EXPECT_FALSE(verify_pin_hash("4322", *a));
  EXPECT_FALSE(verify_pin_hash("43210", *a));

  auto b = hash_pin("4321");
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);  // fresh salt every time
  EXPECT_TRUE(verify_pin_hash("4321", *b));

  EXPECT_EQ(hash_pin("12a4").error().message, kPinFormatError);
  EXPECT_EQ(hash_pin("123").error().message, kPinFormatError);
}

// A PIN another active employee holds is refused before it is hashed, in any
// digit spelling; a hash that does not parse holds no PIN.
TEST(HashPin, RefusesAPinAnotherEmployeeHolds) {
  const std::vector<std::string> held = {"not a hash", *hash_pin("1357"), *hash_pin("8642")};
  for (const char* taken : {"8642", "٨٦٤٢"})
    EXPECT_EQ(hash_pin(taken, held).error().message, "This PIN is already in use") << taken;
  auto free = hash_pin("8643", held);
  ASSERT_TRUE(free.has_value()) << free.error().message;
  EXPECT_TRUE(verify_pin_hash("8643", *free));
  EXPECT_EQ(hash_pin("86", held).error().message, kPinFormatError);
}

json load_cli_fixture() {
  std::ifstream in(std::string(VORTHANE_SOURCE_DIR) + "/tests/pin_auth/data/argon2_cli_hashes.json");
  return json::parse(in);
}

TEST(VerifyPinHash, AcceptsStringsFromAnIndependentTool) {
  const json fixture = load_cli_fixture();
  ASSERT_EQ(fixture["hashes"].size(), 5u);
  for (const auto& h : fixture["hashes"]) {
    std::string pin = h["pin"], phc = h["phc"];
    EXPECT_TRUE(verify_pin_hash(pin, phc)) << phc;
    EXPECT_FALSE(verify_pin_hash(pin == "1234" ? "1235" : "4822", phc)) << phc;
  }
}

TEST(VerifyPinHash, StringsWithoutVersionAreVersion16) {
  // The tool's v=16 string with the version field left out, as old writers did.
  std::string v16 = "$argon2id$v=16$m=8192,t=2,p=1$c2FsdHNhbHRzYWx0$41L2i/8+hytJSZy6ztgZK65uRoIV6dz1Yk++6F2PcZY";
  std::string bare = v16;
  bare.erase(bare.find("v=16$"), 5);
  EXPECT_TRUE(verify_pin_hash("4821", bare));
  std::string as19 = v16;
  as19.replace(as19.find("v=16"), 4, "v=19");
  EXPECT_FALSE(verify_pin_hash("4821", as19));
}

TEST(VerifyPinHash, AbsentParametersTakeTheDefaults) {
  auto full = hash_pin("2468");
  ASSERT_TRUE(full.has_value());
  std::string bare = *full;
  bare.erase(bare.find("m=19456,t=2,p=1$"), 16);
  EXPECT_TRUE(verify_pin_hash("2468", bare)) << bare;
  std::string only_t = *full;
  only_t.replace(only_t.find("m=19456,t=2,p=1"), 15, "t=2");
  EXPECT_TRUE(verify_pin_hash("2468", only_t)) << only_t;
}

TEST(VerifyPinHash, RefusesTamperedMalformedAndOverBoundedStrings) {
  const std::string good =
      "$argon2id$v=19$m=4096,t=1,p=2$b3RoZXJzYWx0MTZieXRl$69IQ1tjGC84vGhAbmPD6L7eb538Wevxc+Hsl/XsKnho";
  ASSERT_TRUE(verify_pin_hash("4821", good));
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string bad[] = {
      "",
      with("69IQ", "69IR"),         // hash changed
      with("b3Ro", "b3Rp"),         // salt changed
      with("argon2id", "argon2i"),  // other variant
      with("argon2id", "argon2x"),
      with("argon2id", "scrypt"),
      with("v=19", "v=18"),
      with("p=2", "p=1"),
      with("m=4096", "m=4097"),
      with("m=4096", "m=04096"),  // leading zero
      with("m=4096", "m=+4096"),
      with("m=4096,t=1,p=2", "m=4096,t=1,p=2,x=1"),  // unknown parameter
      with("m=4096,t=1,p=2", "m=4096,m=4096,t=1,p=2"),
      with("p=2", "p=0"),
      with("t=1", "t=0"),
      with("m=4096", "m=8"),  // fewer than 8 KiB per lane
      good + "$",
      good + "=",                                                           // padding
      with("$69IQ", "$69I*"),                                               // not Base64
      with("Knho", "Knhp"),                                                 // non-canonical trailing bits
      good.substr(0, good.rfind('$')),                                      // no hash
      with("$b3RoZXJzYWx0MTZieXRl", "$c2FsdA"),                             // salt under 8 bytes
      "$argon2id$v=19$m=4096,t=1,p=2$b3RoZXJzYWx0MTZieXRl$69IQ1tjGC84vGg",  // hash under 10 bytes
      "argon2id$v=19$m=4096,t=1,p=2$b3RoZXJzYWx0MTZieXRl$69IQ1tjGC84vGhAbmPD6L7eb538Wevxc+Hsl/XsKnho",
      "not a hash",
      // Cost parameters beyond the ceilings are refused before any work is done,
      // so a crafted row can neither hang a login nor exhaust memory.
      with("m=4096", "m=4194304"),
      with("m=4096", "m=65537"),
      with("m=4096", "m=99999999999"),
      with("t=1", "t=4294967295"),
      with("t=1", "t=9"),
      with("m=4096,t=1,p=2", "m=65536,t=1,p=255"),
      good + std::string(600, 'A'),
  };
  for (const auto& s : bad) EXPECT_FALSE(verify_pin_hash("4821", s)) << s;
}

TEST(PinAttemptLimiter, FifthFailureLocksForTheFullPeriod) {
  using namespace std::chrono;
  PinAttemptLimiter limiter;
  auto t0 = PinAttemptLimiter::Clock::time_point{} + hours(1);
  for (int i = 1; i <= 4; ++i) {
    record_pin_attempt(limiter, PinAttempt::failure, t0);
    EXPECT_FALSE(pin_login_locked(limiter, t0)) << "after failure " << i;
  }
  record_pin_attempt(limiter, PinAttempt::failure, t0);
  EXPECT_EQ(limiter.failures, 0u);
  EXPECT_TRUE(pin_login_locked(limiter, t0));
  EXPECT_TRUE(pin_login_locked(limiter, t0 + seconds(299)));
  EXPECT_TRUE(pin_login_locked(limiter, t0 + milliseconds(299999)));
  EXPECT_FALSE(pin_login_locked(limiter, t0 + seconds(300)));
  EXPECT_FALSE(limiter.locked_until.has_value());
  // An expired lock starts a fresh count: four more failures do not lock.
  for (int i = 0; i < 4; ++i) record_pin_attempt(limiter, PinAttempt::failure, t0 + seconds(301));
  EXPECT_FALSE(pin_login_locked(limiter, t0 + seconds(301)));
}

TEST(PinAttemptLimiter, SuccessResetsTheCount) {
  PinAttemptLimiter limiter;
  auto t = PinAttemptLimiter::Clock::now();
  for (int i = 0; i < 4; ++i) record_pin_attempt(limiter, PinAttempt::failure, t);
  record_pin_attempt(limiter, PinAttempt::success, t);
  for (int i = 0; i < 4; ++i) record_pin_attempt(limiter, PinAttempt::failure, t);
  EXPECT_FALSE(pin_login_locked(limiter, t));
  record_pin_attempt(limiter, PinAttempt::failure, t);
  EXPECT_TRUE(pin_login_locked(limiter, t));
  // A success (a PIN reset) also lifts an active lock.
  record_pin_attempt(limiter, PinAttempt::success, t);
  EXPECT_FALSE(pin_login_locked(limiter, t));
}

}  // namespace
}  // namespace vpos
