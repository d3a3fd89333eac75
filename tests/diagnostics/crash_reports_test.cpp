// The crash-report sender, the report command and the consent commands,
// against a loopback HTTPS server standing in for the maker's cloud and a real
// migrated shop database for the permission gate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <thread>

#include "common/ids.hpp"
#include "diagnostics/crash_reports.hpp"
#include "pos_auth/auth_fixture.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

using namespace vpos;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vpos::testing::HttpHandler;
using vpos::testing::HttpReply;
using vpos::testing::HttpRequest;
using vpos::testing::HttpsServer;

namespace {

// Drives the crash-report sender, the report command and the consent switch through real files and
// a loopback HTTPS server. Spool gives a test its own data directory and runtime; events written
// there are sent by a tick, and the tests compare what the server received with what is left on
// disk. A file goes away only after a reply that acknowledges its own event id, or when it is
// invalid or consent is off. The MonitoringConsent fixture adds a shop database and a session
// grant, whose identity the consent command checks before changing anything.
const std::string kInstallationId = "0190a5b2-0000-7000-8000-00000000abcd";

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison instead of an exception.
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Spool {
  vpos::testing::TempDir app;
  std::shared_ptr<Runtime> rt;

  // Consent and id are on disk before the runtime is built. Passing false gives a runtime for
  // which reporting is switched off from the start.
  explicit Spool(bool consent = true) {
    fs::create_directories(app / "diagnostics");
    put(app / "diagnostics" / "consent", consent ? "enabled" : "disabled");
    put(app / "diagnostics" / "installation-id", kInstallationId);
    rt = build_desktop_diagnostics_runtime(app.path());
  }
  fs::path dir() const { return rt->spool_dir; }

  // Without a name the file is called after its event id. A repeated name overwrites the earlier
  // file while the event inside gets a new id, which is how the tests imitate a second crash
  // landing on panic.json.
  std::string add_event(const std::string& name = "") {
    Event e;
    e.event_id = new_record_id();
    e.product = "vorthanepos";
    e.version = "1.6.0";
    e.os = "linux";
    e.error_type = "operation_failed";
    e.error_message = "network_unavailable";
    e.device_hash = kInstallationId;
    e.occurred_at = event_time_now();
    put(dir() / ((name.empty() ? e.event_id : name) + ".json"), *serialize_event(e));
    return e.event_id;
  }
  std::size_t count() const { return list_spool_files(dir()).size(); }
};

// The one reply the sender accepts as delivery: status 200, ok as a JSON true, and the same
// event_id that was posted.
HttpReply acknowledge(const HttpRequest& r) {
  auto body = json::parse(r.body);
  return HttpReply::json(200, json{{"ok", true}, {"event_id", body["event_id"]}}.dump());
}

// The server's own CA file is handed to the client so that it can verify the loopback certificate.
MakerApi api_for(const HttpsServer& s, std::chrono::milliseconds timeout = 30s) {
  return MakerApi{s.base_url(), ApiCallOptions{timeout, s.ca_file().string()}};
}

}  // namespace

TEST(UploadPendingReports, TenPerTickOldestFirstThenDeleted) {
  Spool spool;
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(spool.add_event());
  HttpsServer server;
  server.on("POST", "/api/telemetry/crash", acknowledge);

  // A tick sends at most ten: 25 events leave 15, then 5, and the third tick sends the last five.
  for (std::size_t expected_left : {15u, 5u, 0u}) {
    upload_pending_reports_tick(*spool.rt, api_for(server));
    EXPECT_EQ(spool.count(), expected_left);
  }
  auto sent = server.requests_to("/api/telemetry/crash");
  ASSERT_EQ(sent.size(), 25u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Requests must arrive in the order the events were created, across tick boundaries as well as
    // within one tick.
    EXPECT_EQ(json::parse(sent[i].body)["event_id"], ids[i]);
    EXPECT_EQ(sent[i].header("content-type"), "application/json");
  }
  upload_pending_reports_tick(*spool.rt, api_for(server));
  EXPECT_EQ(server.requests().size(), 25u) << "an empty spool sends nothing";
}

// Each row breaks one part of the acknowledgement or the transport. The 503 row carries a perfect
// body, so it shows that the status counts too, and the text "true" shows that ok must be a real
// boolean.
TEST(UploadPendingReports, UnacknowledgedRepliesKeepTheFileAndEndTheTick) {
  struct Case {
    const char* name;
    HttpHandler reply;
  } cases[] = {
      {"ok without event_id", [](const HttpRequest&) { return HttpReply::json(200, R"({"ok":true})"); }},
      {"ok as text",
       [](const HttpRequest& r) {
         return HttpReply::json(200, json{{"ok", "true"}, {"event_id", json::parse(r.body)["event_id"]}}.dump());
       }},
      {"ok false",
       [](const HttpRequest& r) {
         return HttpReply::json(200, json{{"ok", false}, {"event_id", json::parse(r.body)["event_id"]}}.dump());
       }},
      {"other event id",
       [](const HttpRequest&) {
         return HttpReply::json(200, json{{"ok", true}, {"event_id", new_record_id()}}.dump());
       }},
      {"server error",
       [](const HttpRequest& r) {
         return HttpReply::json(503, json{{"ok", true}, {"event_id", json::parse(r.body)["event_id"]}}.dump());
       }},
      {"rate limited", [](const HttpRequest&) { return HttpReply::json(429, "{}"); }},
      {"malformed JSON", [](const HttpRequest&) { return HttpReply::json(200, "{\"ok\":tr"); }},
      {"stalled body", [](const HttpRequest&) { return HttpReply::stalled_body(200, std::string(200, ' '), 10); }},
      {"no reply", [](const HttpRequest&) { return HttpReply::closed(); }},
  };
  for (const auto& c : cases) {
    // Two events are needed to see the batch stop: with one request made and two files left, the
    // second event was not tried after the first failed.
    Spool spool;
    spool.add_event();
    spool.add_event();
    HttpsServer server;
    server.on("POST", "/api/telemetry/crash", c.reply);
    // Only the stalled body needs the client's deadline to end it, and even
    // that one must leave a loaded machine time for the handshake and the
    // request, or the server never sees it and the case checks nothing.
    const bool stalls = std::string_view(c.name) == "stalled body";
    upload_pending_reports_tick(*spool.rt, api_for(server, stalls ? 5s : 30s));
    EXPECT_EQ(server.requests().size(), 1u) << c.name << ": the batch stops at once";
    EXPECT_EQ(spool.count(), 2u) << c.name;
  }

  Spool unreachable;
  unreachable.add_event();
  // Nothing listens on this port, so the connection itself fails; the event must be kept just as
  // after a bad reply.
  MakerApi closed{"https://127.0.0.1:" + std::to_string(vpos::testing::unused_loopback_port()), {}};
  upload_pending_reports_tick(*unreachable.rt, closed);
  EXPECT_EQ(unreachable.count(), 1u);
}

TEST(UploadPendingReports, DropsInvalidFilesAndClearsTheSpoolWithoutConsent) {
  Spool spool;
  put(spool.dir() / "0000-garbage.json", "not json");
  spool.add_event("0001-too-old");
  {
    auto text = get(spool.dir() / "0001-too-old.json");
    auto j = json::parse(text);
    // Only the time is changed, so the event still parses and is dropped for its age alone.
    j["occurred_at"] = "2020-01-01T00:00:00+00:00";
    put(spool.dir() / "0001-too-old.json", j.dump());
  }
  std::string good = spool.add_event();
  HttpsServer server;
  server.on("POST", "/api/telemetry/crash", acknowledge);
  upload_pending_reports_tick(*spool.rt, api_for(server));
  // Three files were in the spool but one request went out: the garbage and the outdated event are
  // removed without being sent. The ASSERT also guards the index into the request list below.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(json::parse(server.requests()[0].body)["event_id"], good);
  EXPECT_EQ(spool.count(), 0u);

  // Consent switched off by hand: the next tick empties the spool and sends nothing.
  spool.add_event();
  spool.add_event("panic");
  put(spool.dir() / "panic.pending", "x");
  put(spool.dir() / "x.0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b.tmp", "x");
  // Only the file changes here, while the runtime was built with consent on. The tick has to read
  // the file again, and it also brings the enabled flag into line.
  put(spool.rt->consent_path, "disabled");
  upload_pending_reports_tick(*spool.rt, api_for(server));
  // The count is still 1 from the first half, so neither of the two new events was sent.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(spool.count(), 0u);
  EXPECT_FALSE(fs::exists(spool.dir() / "panic.pending"));
  EXPECT_FALSE(fs::exists(spool.dir() / "x.0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b.tmp"));
  // The purge clears reports and their temporary files but must leave the consent choice itself in
  // place.
  EXPECT_TRUE(fs::exists(spool.rt->consent_path));
  EXPECT_FALSE(spool.rt->enabled);
}

// The sender must not delete by file name alone: by the time the acknowledgement for the old event
// arrives, panic.json already holds another one.
TEST(UploadPendingReports, ACrashReportReplacedDuringUploadSurvives) {
  Spool spool;
  spool.add_event("panic");
  std::string newer;
  HttpsServer server;
  server.on("POST", "/api/telemetry/crash", [&](const HttpRequest& r) {
    // An empty `newer` marks the first request. The second gets a 503, which keeps the replacement
    // on disk so that it can be examined after the tick.
    if (!newer.empty()) return HttpReply::json(503, "{}");
    newer = spool.add_event("panic");  // a second crash while the first is on the wire
    return acknowledge(r);
  });
  upload_pending_reports_tick(*spool.rt, api_for(server));
  auto left = load_spooled_event(spool.dir() / "panic.json");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->event_id, newer);
  EXPECT_EQ(server.requests().size(), 2u);  // the newer one was tried on the next pass
}

TEST(UploadPendingReports, BusyUploadLockSkipsTheTick) {
  Spool spool;
  spool.add_event();
  HttpsServer server;
  server.on("POST", "/api/telemetry/crash", acknowledge);
  {
    std::lock_guard busy(spool.rt->upload_lock);
    // A tick that finds the lock taken gives up and says so instead of waiting, and sends nothing.
    EXPECT_EQ(upload_pending_reports_tick(*spool.rt, api_for(server)), UploadTick::skipped);
  }
  EXPECT_TRUE(server.requests().empty());
  // Skipping loses nothing: once the lock is free, the same event goes out with the next tick.
  EXPECT_EQ(upload_pending_reports_tick(*spool.rt, api_for(server)), UploadTick::finished);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(UploadPendingReports, TaskTicksAtOnceAndThenEveryPeriod) {
  {
    // At once: even with a period of an hour the first ten go out straight away.
    Spool spool;
    for (int i = 0; i < 12; ++i) spool.add_event();
    HttpsServer server;
    server.on("POST", "/api/telemetry/crash", acknowledge);
    std::stop_source stop;
    // The call returns while the upload task keeps running, so the test has to wait for its
    // effects and end it through the stop source.
    upload_pending_reports(spool.rt, UploadOptions{api_for(server), 1h, stop.get_token()});
    ASSERT_TRUE(server.wait_for_requests(10, 60s));
    // The server counts a request when it arrives, but the file is deleted only after the reply
    // has been handled, so the spool count is polled. Of 12 events, ten go out at once and two
    // stay.
    ASSERT_TRUE(vpos::testing::eventually([&] { return spool.count() == 2; }));
    stop.request_stop();
  }
  // Then every period: the two left wait for the next tick.
  Spool spool;
  for (int i = 0; i < 12; ++i) spool.add_event();
  HttpsServer server;
  server.on("POST", "/api/telemetry/crash", acknowledge);
  std::stop_source stop;
  // Taken before the task starts, so the measured time can only be longer than the task's own
  // wait. The eleventh and twelfth requests belong to the second tick and cannot come before one
  // period of 300 ms has passed.
  auto start = std::chrono::steady_clock::now();
  upload_pending_reports(spool.rt, UploadOptions{api_for(server), 300ms, stop.get_token()});
  ASSERT_TRUE(server.wait_for_requests(12, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // Stopped only once the last reply is in: a stop ends a send in flight.
  EXPECT_TRUE(vpos::testing::eventually([&] { return spool.count() == 0; }));
  stop.request_stop();
}

TEST(ReportCrash, SpoolsNormalisedEventsOnlyWithConsentAndRoom) {
  Spool off(false);
  // Without consent the command still succeeds, with a null value, and writes no file.
  EXPECT_TRUE(report_crash_cmd(*off.rt, "checkout_failed", "disk_full")->is_null());
  EXPECT_EQ(off.count(), 0u);

  Spool spool;
  // Removing the id shows that the first report makes a new one, which is then compared with the
  // event's device_hash.
  fs::remove(spool.rt->installation_id_path);
  fs::remove_all(spool.dir() / "service");
  // Both arguments are outside the accepted values. The type becomes operation_failed and the
  // message unexpected_error, so the path in the text never reaches the file.
  ASSERT_TRUE(report_crash_cmd(*spool.rt, "made_up", "Disk full at C:\\secret"));
  auto files = list_spool_files(spool.dir());
  ASSERT_EQ(files.size(), 1u);
  auto e = load_spooled_event(files[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(files[0].filename().string(), e->event_id + ".json");
  EXPECT_EQ(e->error_type, "operation_failed");
  EXPECT_EQ(e->error_message, "unexpected_error");
  EXPECT_EQ(e->version, "1.6.0");
  EXPECT_FALSE(e->stack_trace);
  EXPECT_EQ(e->device_hash, get(spool.rt->installation_id_path)) << "id created on the first report";
  // These values, unlike the ones above, are accepted: the type is stored as given. The new report
  // is second in the list, after the first one.
  ASSERT_TRUE(report_crash_cmd(*spool.rt, "native_panic", "RangeError"));
  EXPECT_EQ(load_spooled_event(list_spool_files(spool.dir())[1])->error_type, "native_panic");

  // Capacity: 48 more valid events make 50; junk is removed before counting.
  for (int i = 0; i < 47; ++i) spool.add_event();
  put(spool.dir() / "junk.json", "{}");
  spool.add_event("panic");
  // Two reports from the command, 47 added, the junk file and panic.json make 51.
  ASSERT_EQ(spool.count(), 51u);
  // Removing the junk leaves 50 valid events, which is the limit, so the new report is declined
  // with a null value and not with an error.
  EXPECT_TRUE(report_crash_cmd(*spool.rt, "frontend_error", "TypeError")->is_null());
  EXPECT_EQ(spool.count(), 50u);
  EXPECT_FALSE(fs::exists(spool.dir() / "junk.json"));
  fs::remove(list_spool_files(spool.dir())[0]);
  ASSERT_TRUE(report_crash_cmd(*spool.rt, "frontend_error", "TypeError"));
  EXPECT_EQ(spool.count(), 50u) << "with 49 it writes the 50th";
}

TEST(ReportCrash, BrokenSpoolLockIsReported) {
  Spool spool;
  try {
    // The exception unwinds through the guard while it holds the lock, and this leaves the lock
    // marked as broken for whoever takes it next.
    auto guard = take_spool_lock(spool.rt->spool_lock);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = report_crash_cmd(*spool.rt, "frontend_error", "TypeError");
  // Unlike missing consent or a full spool, which give a null success, a broken lock is a real
  // error for the caller.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Diagnostics unavailable");
}

class MonitoringConsent : public ::testing::Test {
 protected:
  // No consent file is written here, so a test starts undecided and can tell from the file's
  // existence whether a refused call changed anything.
  void SetUp() override {
    db.insert({.id = "admin-1", .role = "admin"});
    db.insert({.id = "manager-1", .role = "manager"});
    fs::create_directories(app / "diagnostics");
    rt = build_desktop_diagnostics_runtime(app.path());
  }
  // The token follows from the employee id, for example "token-admin-1" for admin-1. The grant's
  // mutex is taken here, so a caller must not already hold it.
  void sign_in(const std::string& employee, const std::string& role) {
    std::lock_guard lock(grant.mutex);
    grant.session = SessionIdentity{employee, role, "token-" + employee};
  }
  // The context points into the fixture, so a later sign_in is seen through it and it must not
  // outlive the test. The register callbacks are left unset, and the test for a register PC fills
  // them in itself.
  MonitoringConsentContext context() {
    MonitoringConsentContext c{app.path()};
    c.data_access = &grant;
    c.db_lock = &db_lock;
    c.business_database_path = [this]() -> Result<fs::path> { return db.path(); };
    return c;
  }

  vpos::testing::AuthDatabase db;
  vpos::testing::TempDir app;
  DataAccessGrant grant;
  DbLock db_lock;
  std::shared_ptr<Runtime> rt;
};

TEST_F(MonitoringConsent, AdministratorSwitchesOnAndOffWhichPurgesBothSpools) {
  sign_in("admin-1", "admin");
  auto on = set_monitoring_consent(*rt, true, "token-admin-1", context());
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(get(rt->consent_path), "enabled");
  EXPECT_TRUE(rt->enabled);
  // Switching on also creates the installation id if there is none; the fixture wrote none.
  EXPECT_TRUE(is_valid_event_id(get(rt->installation_id_path)));
  struct stat st;
  ASSERT_EQ(::stat(rt->spool_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(get_monitoring_consent(*rt));

  ASSERT_TRUE(report_crash_cmd(*rt, "checkout_failed", "disk_full"));
  // Together with the reported event this puts finished, pending and temporary files into the
  // spool and its service folder, so that switching off has each kind to remove.
  put(rt->spool_dir / "panic.json", "{}");
  put(rt->spool_dir / "panic.pending", "x");
  fs::create_directories(rt->spool_dir / "service");
  put(rt->spool_dir / "service" / "a.json", "{}");
  put(rt->spool_dir / "service" / "panic.pending", "x");
  put(rt->spool_dir / "service" / "b.0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b.tmp", "x");

  ASSERT_TRUE(set_monitoring_consent(*rt, false, "token-admin-1", context()));
  EXPECT_EQ(get(rt->consent_path), "disabled");
  EXPECT_FALSE(rt->enabled);
  EXPECT_FALSE(get_monitoring_consent(*rt));
  EXPECT_TRUE(list_spool_files(rt->spool_dir).empty());
  EXPECT_FALSE(fs::exists(rt->spool_dir / "panic.pending"));
  // The service folder is emptied but stays in place.
  EXPECT_TRUE(fs::is_empty(rt->spool_dir / "service"));
  EXPECT_TRUE(fs::exists(rt->installation_id_path)) << "the id never changes once made";

  // Set to "enabled" by hand: honoured at the next read.
  put(rt->consent_path, "enabled");
  EXPECT_TRUE(get_monitoring_consent(*rt));
}

// Consent starts as enabled and each call asks to switch it off, so a gate that let one through
// would show as "disabled" in the file.
TEST_F(MonitoringConsent, GatesRefuseBeforeAnyChange) {
  put(rt->consent_path, "enabled");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> token;
    std::string error;
  } cases[] = {
      {"nobody signed in", [] {}, "token-admin-1", "Authenticated session required"},
      {"wrong token", [this] { sign_in("admin-1", "admin"); }, "token-other", "Authenticated session required"},
      {"no token", [this] { sign_in("admin-1", "admin"); }, std::nullopt, "Authenticated session required"},
      {"manager", [this] { sign_in("manager-1", "manager"); }, "token-manager-1",
       "Administrator authorization required"},
  };
  for (const auto& c : cases) {
    {
      // The session left by the previous row is cleared in a scope of its own. The lock has to be
      // released before arrange runs, since sign_in locks the same mutex.
      std::lock_guard lock(grant.mutex);
      grant.session.reset();
    }
    c.arrange();
    auto r = set_monitoring_consent(*rt, false, c.token, context());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(get(rt->consent_path), "enabled") << c.name;
  }

  auto ctx = context();
  // The manager from the last row is still signed in and the token does not match, yet the error
  // names the directory: that failure is reported before the session is looked at.
  ctx.app_data_dir = std::unexpected(Error{"no home"});
  auto r = set_monitoring_consent(*rt, false, "token-admin-1", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to get app data dir: no home");
}

TEST_F(MonitoringConsent, RegisterPcUsesTheStoreGateAndRefusesWithoutIt) {
  // The content is not a real register file; its presence alone makes this PC a register.
  put(app / "store-register.enc", "x");
  sign_in("admin-1", "admin");  // a local admin session does not count on a register
  auto refused = set_monitoring_consent(*rt, true, "token-admin-1", context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Data management permission required");
  EXPECT_FALSE(fs::exists(rt->consent_path));

  auto ctx = context();
  int asked = 0;
  // An absent token compares unequal to the text, so it is refused like a wrong one.
  ctx.register_authorize = [&](const std::optional<std::string>& token) -> Result<> {
    ++asked;
    if (token != "cashier-token") return fail("Data management permission required");
    return {};
  };
  // A copy of the callback, but it captured `asked` by reference, so both gates count into the
  // same variable.
  ctx.register_recheck = ctx.register_authorize;
  auto wrong = set_monitoring_consent(*rt, true, "token-admin-1", ctx);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Data management permission required");
  ASSERT_TRUE(set_monitoring_consent(*rt, true, "cashier-token", ctx));
  EXPECT_EQ(get(rt->consent_path), "enabled");
  // The wrong token is stopped at the first check (1), and the right one passes that check and the
  // recheck (2 more), which makes 3.
  EXPECT_EQ(asked, 3) << "checked before and again after taking the spool lock";
}
