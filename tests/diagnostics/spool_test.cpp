// The diagnostics folder: consent, installation id, atomic spool writes and
// the rules an event must pass to load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "common/canonical_json.hpp"
#include "common/time.hpp"
#include "diagnostics/spool.hpp"

#include <functional>
#include "support/temp_dir.hpp"

using namespace vpos;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// next line can read it. Existing content is replaced, and binary mode keeps the bytes exactly as
// given. A path that can't be opened writes nothing and raises no error.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The instant, a whole second, that the rule table's times are written from
// and loaded at, so that its edges are exact however slow the machine: a
// time written from the clock and loaded a moment later is already older.
const std::chrono::system_clock::time_point kTableNow =
    std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());

// Counts from kTableNow, not from the running clock, and writes no fraction. An offset of -604800
// therefore gives the instant exactly seven days before kTableNow, to the second.
std::string time_at_offset(std::chrono::seconds from_now) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>((kTableNow + from_now).time_since_epoch()).count();
  return format_event_time(s, 0);
}

// Passes the load rules as it stands, so a test that edits one field sees the verdict on that
// field alone. The time lies ten seconds before kTableNow, which also keeps it acceptable to the
// loads below that pass no time of their own.
Event valid_event() {
  Event e;
  e.event_id = "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b";
  e.product = "vorthanepos";
  e.version = "1.6.0";
  e.os = "linux";
  e.error_type = "checkout_failed";
  e.error_message = "disk_full";
  e.stack_trace = std::nullopt;
  e.device_hash = "0190a5b2-0000-7000-8000-000000000001";
  e.occurred_at = time_at_offset(std::chrono::seconds(-10));
  return e;
}

}  // namespace

TEST(Consent, OnlyExactlyEnabledCounts) {
  vpos::testing::TempDir dir;
  auto rt = build_desktop_diagnostics_runtime(dir.path());
  EXPECT_EQ(rt->spool_dir, dir / "diagnostics");
  EXPECT_FALSE(rt->enabled);
  EXPECT_FALSE(refresh_monitoring_consent(*rt));  // no folder, no file
  fs::create_directories(rt->spool_dir);
  // The text is compared whole: a trailing newline, a capital letter or a leading space is enough
  // to withhold consent, and so is an empty file.
  for (const char* text : {"enabled\n", "Enabled", " enabled", "disabled", ""}) {
    put(rt->consent_path, text);
    EXPECT_FALSE(refresh_monitoring_consent(*rt)) << text;
    EXPECT_FALSE(rt->enabled);
  }
  put(rt->consent_path, "enabled");
  EXPECT_TRUE(refresh_monitoring_consent(*rt));
  EXPECT_TRUE(rt->enabled);
  // A newly built runtime reads the consent file itself, so it starts enabled without a refresh.
  EXPECT_TRUE(build_desktop_diagnostics_runtime(dir.path())->enabled);

  // The service gets its own spool folder below the desktop's but shares the consent and
  // installation id files, so one decision and one id cover both.
  auto service = build_diagnostics_runtime(dir.path());
  EXPECT_EQ(service->spool_dir, dir / "diagnostics" / "service");
  EXPECT_EQ(service->consent_path, rt->consent_path);
  EXPECT_EQ(service->installation_id_path, rt->installation_id_path);
  EXPECT_TRUE(service->enabled);
}

TEST(InstallationId, KeptWhenCanonicalReplacedOtherwise) {
  vpos::testing::TempDir dir;
  auto rt = build_desktop_diagnostics_runtime(dir.path());
  fs::create_directories(rt->spool_dir);
  auto first = load_installation_id(*rt);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(is_valid_event_id(*first));
  EXPECT_EQ(get(rt->installation_id_path), *first);
  // The second load has to return the stored id; generating one on each call would still pass the
  // format check above.
  EXPECT_EQ(*load_installation_id(*rt), *first);

  // Upper-case digits, a trailing newline and an empty file all count as not canonical. The stored
  // text is replaced, not trimmed or lowered into shape.
  for (std::string bad : {"0190A5B2-7C3D-7E4F-8A1B-2C3D4E5F6A7B", "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b\n", ""}) {
    put(rt->installation_id_path, bad);
    auto fresh = load_installation_id(*rt);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, bad);
    EXPECT_TRUE(is_valid_event_id(*fresh));
    // The replacement must reach the disk as well, or the next load would find the bad text again
    // and hand out yet another id.
    EXPECT_EQ(get(rt->installation_id_path), *fresh);
  }
}

TEST(SpoolWrite, AtomicPrivateAndTempsPurged) {
  vpos::testing::TempDir dir;
  auto target = dir / "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b.json";
  ASSERT_TRUE(write_spool_file(target, "{\"a\":1}"));
  EXPECT_EQ(get(target), "{\"a\":1}");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Writing to an existing target replaces it whole: the shorter "second" leaves no tail of the
  // earlier text.
  ASSERT_TRUE(write_spool_file(target, "second"));
  EXPECT_EQ(get(target), "second");
  // Nothing but the target remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A missing parent folder is reported, not created. Its message differs from the one for a
  // failed rename further down, which tells the two stages apart.
  auto missing = write_spool_file(dir / "no-such-folder" / "x.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Diagnostic spool unavailable");
  fs::create_directories(dir / "occupied.json");  // rename onto a folder fails
  put(dir / "occupied.json" / "keep", "x");
  auto commit = write_spool_file(dir / "occupied.json", "x");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().message, "Diagnostic spool commit failed");
  // Listing goes by name and does not check that an entry is a regular file, so a folder called
  // occupied.json is counted. Whoever loads from the list must expect that; load_spooled_event
  // refuses a folder.
  EXPECT_EQ(list_spool_files(dir.path()).size(), 2u);  // the event and the folder; no temporary left

  // Only the last extension decides what is purged: both names ending in .tmp go, whatever
  // precedes it, while keep.tmp.txt stays.
  put(dir / "a.0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b.tmp", "x");
  put(dir / "consent.tmp", "x");
  put(dir / "keep.json", "x");
  put(dir / "keep.tmp.txt", "x");
  purge_spool_temp_files(dir.path());
  EXPECT_FALSE(fs::exists(dir / "consent.tmp"));
  EXPECT_FALSE(fs::exists(dir / "a.0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b.tmp"));
  EXPECT_TRUE(fs::exists(dir / "keep.tmp.txt"));
  purge_spool_temp_files(dir / "absent");  // no folder: nothing happens

  put(dir / "panic.json", "x");
  auto listed = list_spool_files(dir.path());
  // The four are the event, keep.json, occupied.json and panic.json; keep.tmp.txt is left out
  // because it does not end in .json. The checks on the first and last entries expect them in file
  // name order.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].filename(), "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b.json");
  EXPECT_EQ(listed.back().filename(), "panic.json");
  EXPECT_TRUE(list_spool_files(dir / "absent").empty());
}

TEST(EventFile, SerialisesInRecordOrderAndLoadsBack) {
  vpos::testing::TempDir dir;
  Event e = valid_event();
  e.stack_trace = "spool.cpp:120:7";
  auto text = serialize_event(e);
  ASSERT_TRUE(text);
  // Position 0 pins event_id as the first key. The comparisons below check the order of other keys
  // by where each name starts in the text.
  EXPECT_EQ(text->find("{\"event_id\":"), 0u);
  EXPECT_LT(text->find("\"product\""), text->find("\"version\""));
  EXPECT_LT(text->find("\"stack_trace\""), text->find("\"device_hash\""));
  EXPECT_LT(text->find("\"device_hash\""), text->find("\"occurred_at\""));
  put(dir / "e.json", *text);
  auto back = load_spooled_event(dir / "e.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->event_id, e.event_id);
  EXPECT_EQ(back->stack_trace, "spool.cpp:120:7");
  e.stack_trace.reset();
  // An absent stack trace is written as an explicit null, so the key stays in the record.
  EXPECT_NE(serialize_event(e)->find("\"stack_trace\":null"), std::string::npos);
}

TEST(EventFile, LoadRules) {
  vpos::testing::TempDir dir;
  using Edit = std::function<void(json&)>;
  // One row changes a valid event's JSON through edit and says whether the result should still
  // load; name identifies the row when it fails.
  struct Case {
    const char* name;
    Edit edit;
    bool loads;
  } cases[] = {
      {"valid", [](json&) {}, true},
      {"stack trace missing", [](json& j) { j.erase("stack_trace"); }, true},
      {"bare source file", [](json& j) { j["stack_trace"] = "crash_hook.cpp:2417:5"; }, true},
      {"source in a folder", [](json& j) { j["stack_trace"] = "src/crash_hook.cpp:2417:5"; }, false},
      {"seven-digit line", [](json& j) { j["stack_trace"] = "lib.cpp:1234567:1"; }, false},
      {"not a C++ source", [](json& j) { j["stack_trace"] = "lib.py:1:1"; }, false},
      {"exactly 7 days old", [](json& j) { j["occurred_at"] = time_at_offset(std::chrono::seconds(-604800)); }, true},
      {"7 days and 1 s old", [](json& j) { j["occurred_at"] = time_at_offset(std::chrono::seconds(-604801)); }, false},
      {"exactly 300 s ahead", [](json& j) { j["occurred_at"] = time_at_offset(std::chrono::seconds(300)); }, true},
      {"301 s ahead", [](json& j) { j["occurred_at"] = time_at_offset(std::chrono::seconds(301)); }, false},
      {"other offset",
       [](json& j) {
         // Moves the clock digits two hours on and swaps the six characters "+00:00" for "+02:00",
         // so 12:00:00+00:00 becomes 14:00:00+02:00. A loader that ignored the offset would see a
         // time 7,200 s ahead, far past the 300 s limit, and refuse it.
         auto s = std::chrono::duration_cast<std::chrono::seconds>(kTableNow.time_since_epoch()).count();
         std::string utc = format_event_time(s + 2 * 3600, 0);  // same instant written at +02:00
         j["occurred_at"] = utc.substr(0, utc.size() - 6) + "+02:00";
       },
       true},
      {"not a time", [](json& j) { j["occurred_at"] = "yesterday"; }, false},
      {"upper-case id", [](json& j) { j["event_id"] = "0190A5B2-7C3D-7E4F-8A1B-2C3D4E5F6A7B"; }, false},
      {"32-digit id", [](json& j) { j["event_id"] = "0190a5b27c3d7e4f8a1b2c3d4e5f6a7b"; }, false},
      {"braced id", [](json& j) { j["event_id"] = "{0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7}"; }, false},
      {"other product", [](json& j) { j["product"] = "other"; }, false},
      {"native panic type", [](json& j) { j["error_type"] = "native_panic"; }, true},
      {"unknown type", [](json& j) { j["error_type"] = "oops"; }, false},
      {"free-text message", [](json& j) { j["error_message"] = "disk is full at /home/x"; }, false},
      {"class-name category", [](json& j) { j["error_message"] = "TypeError"; }, true},
      {"version with pre-release and build", [](json& j) { j["version"] = "1.6.0-beta.1+build-7"; }, true},
      {"two-part version", [](json& j) { j["version"] = "1.6"; }, false},
      {"empty pre-release", [](json& j) { j["version"] = "1.6.0-"; }, false},
      {"two plus signs", [](json& j) { j["version"] = "1.6.0+a+b"; }, false},
      {"v prefix", [](json& j) { j["version"] = "v1.6.0"; }, false},
      {"65-char version", [](json& j) { j["version"] = "1.6.0-" + std::string(59, 'a'); }, false},
      {"windows", [](json& j) { j["os"] = "windows"; }, true},
      {"other os", [](json& j) { j["os"] = "freebsd"; }, false},
      {"device hash not an id", [](json& j) { j["device_hash"] = "abc"; }, false},
      {"missing device hash", [](json& j) { j.erase("device_hash"); }, false},
      {"number field", [](json& j) { j["version"] = 1; }, false},
      {"extra key ignored", [](json& j) { j["extra"] = "x"; }, true},
  };
  // Each row starts from a fresh valid event, so edits do not add up from one row to the next.
  for (const auto& c : cases) {
    json j = json::parse(*serialize_event(valid_event()));
    c.edit(j);
    put(dir / "e.json", j.dump());
    // Passing kTableNow as the load time makes the edge rows exact. With the real clock, the event
    // aged exactly 604,800 s could already be over the limit.
    EXPECT_EQ(load_spooled_event(dir / "e.json", kTableNow).has_value(), c.loads) << c.name;
  }

  // Cuts off the closing brace and appends a second product key. Its value equals the first, so
  // the refusal is due to the repetition and not to a wrong product.
  std::string base = *serialize_event(valid_event());
  put(dir / "dup.json", base.substr(0, base.size() - 1) + ",\"product\":\"vorthanepos\"}");
  EXPECT_FALSE(load_spooled_event(dir / "dup.json"));
  // Size limit: padded with white space to exactly 4,096 bytes loads; 4,097 does not.
  put(dir / "big.json", base + std::string(4096 - base.size(), ' '));
  EXPECT_TRUE(load_spooled_event(dir / "big.json"));
  put(dir / "big.json", base + std::string(4097 - base.size(), ' '));
  EXPECT_FALSE(load_spooled_event(dir / "big.json"));
  fs::create_directories(dir / "folder.json");
  // A folder and a missing file both come back as a failed result, not as an exception.
  EXPECT_FALSE(load_spooled_event(dir / "folder.json"));
  EXPECT_FALSE(load_spooled_event(dir / "absent.json"));
}

TEST(Validators, NormalisingAndTexts) {
  EXPECT_EQ(normalize_error_type("startup_failed"), "startup_failed");
  // Matching is case-sensitive, and a type that is not recognised becomes the general
  // "operation_failed" instead of an error.
  EXPECT_EQ(normalize_error_type("Startup_failed"), "operation_failed");
  EXPECT_EQ(normalize_error_category("SyntaxError"), "SyntaxError");
  EXPECT_EQ(normalize_error_category("EvalError"), "unexpected_error");
  // No text at all is acceptable, but a text that is present must not be empty.
  EXPECT_TRUE(is_safe_report_text(std::nullopt));
  EXPECT_FALSE(is_safe_report_text(std::string_view("")));
  EXPECT_TRUE(is_safe_report_text(std::string_view("beta.1-x")));
  EXPECT_FALSE(is_safe_report_text(std::string_view("beta_1")));
  // The limit applies to the name before the extension: 120 characters pass although ".hpp" makes
  // the file name 124 long, and 121 fail.
  EXPECT_TRUE(is_source_location(std::string(120, 'a') + ".hpp:1:1"));
  EXPECT_FALSE(is_source_location(std::string(121, 'a') + ".hpp:1:1"));
  EXPECT_FALSE(is_source_location(".cpp:1:1"));
  // A six-digit column is refused. The two lines below show that exactly two numbers must follow
  // the file name.
  EXPECT_FALSE(is_source_location("a.cpp:1:123456"));
  EXPECT_FALSE(is_source_location("a.cpp:1"));
  EXPECT_FALSE(is_source_location("a.cpp:1:2:3"));
}

TEST(EventTime, FormsAndParsing) {
  EXPECT_EQ(format_event_time(0, 0), "1970-01-01T00:00:00+00:00");
  // The fraction takes three, six or nine digits, the fewest that lose nothing, and a zero
  // fraction is left out: 123000000 ns gives .123, while 123456789 ns needs all nine.
  EXPECT_EQ(format_event_time(1765841440, 123000000), "2025-12-15T23:30:40.123+00:00");
  EXPECT_EQ(format_event_time(1765841440, 123456000), "2025-12-15T23:30:40.123456+00:00");
  EXPECT_EQ(format_event_time(1765841440, 123456789), "2025-12-15T23:30:40.123456789+00:00");
  // 2000 is divisible by 400 and so has a 29 February, unlike most century years.
  EXPECT_EQ(format_event_time(951782400, 0), "2000-02-29T00:00:00+00:00");
  // 01:30:40 at +02:00 is 23:30:40 UTC on the day before, the same second as the formatted
  // examples above. The .5 becomes 500,000,000 ns.
  auto p = parse_rfc3339("2025-12-16T01:30:40.5+02:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, 1765841440);
  EXPECT_EQ(p->second, 500000000);
  EXPECT_EQ(parse_rfc3339("2025-12-15T23:30:40Z")->first, 1765841440);
  // In order: a leap day in a common year, a space in place of T, no offset, month 13, a dot
  // without digits and an offset without its colon.
  for (const char* bad : {"2025-02-29T00:00:00Z", "2025-12-15 23:30:40", "2025-12-15T23:30:40", "2025-13-01T00:00:00Z",
                          "2025-12-15T23:30:40.Z", "2025-12-15T23:30:40+0200"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}
