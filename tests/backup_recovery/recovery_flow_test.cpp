// The account approval flow against a loopback stand-in of the account
// service, in virtual time: the start request's body, the poll answers that
// are retried and those that end the flow, the 600 s limit, the sign-in
// page check and the browser opener started without a shell.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "admin_api/remote_config.hpp"
#include "backup_recovery/recovery.hpp"
#include "common/canonical_json.hpp"
#include "support/eventually.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using vpos::testing::HttpReply;
using vpos::testing::HttpsServer;

namespace {

// Both the request made by run() and the default approval carry this identifier; an approval with
// another one ends the flow.
const std::string kId = "0190aaaa-0000-7000-8000-0000000000ac";
// A device code is 32 hex digits, and this one mixes upper and lower case to show that both are
// accepted.
const std::string kCode = "0123456789abcdefABCDEF0123456789";
const std::string kUid = "machine-identifier-of-this-pc";
// 32 bytes 0x01..0x20 in standard Base64 with padding.
const std::string kKeyB64 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Holds the loopback server, a virtual clock and the environment handed to the flow. The callbacks
// capture this, so an instance must stay where it was built and outlive the run.
struct Service {
  HttpsServer server;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Takes its value from start, which therefore has to be declared before it.
  std::chrono::steady_clock::time_point now = start;
  std::vector<std::string> opened;
  std::vector<double> poll_times;  // virtual seconds since the start
  RecoveryFlowEnv env;

  Service() {
    // The two extra slashes must not reach the request path, because the handlers are registered
    // under paths with a single leading slash.
    env.api.base_url = server.base_url() + "//";
    env.api.call.ca_file = server.ca_file();
    env.machine_uid = kUid;
    env.now = [this] { return now; };
    // Time moves only here: sleeping sets the clock to the requested moment. Poll times are
    // therefore exact, and a flow of ten virtual minutes ends without a real wait.
    env.sleep_until = [this](std::chrono::steady_clock::time_point t) { now = t; };
    // Records the page instead of opening it, but applies the real URL check first, so the start
    // replies with a bad link fail as they would in the browser opener.
    env.open_url = [this](const std::string& url) -> Result<> {
      if (!check_sign_in_url(url)) return fail("Invalid sign-in URL");
      opened.push_back(url);
      return {};
    };
    // The defaults are a good start reply and an approval that stays pending. Tests rely on
    // replies queued by poll() being served ahead of this pending handler.
    started(json{{"device_code", kCode}, {"verify_url", sign_in("/approve?c=1")}});
    server.on("GET", "/api/backup-recovery/device/poll/" + kCode, [this](const vpos::testing::HttpRequest&) {
      poll_times.push_back(std::chrono::duration<double>(now - start).count());
      return HttpReply::json(200, R"({"status":"pending"})");
    });
  }
  // Uses a host from the accepted list, so the links stay valid if that list changes.
  static std::string sign_in(const std::string& path) { return "https://" + sign_in_hosts().back() + path; }
  void started(const json& body, int status = 200) {
    server.on("POST", "/api/backup-recovery/device/start", HttpReply::json(status, body.dump()));
  }
  void poll(HttpReply reply) { server.queue("GET", "/api/backup-recovery/device/poll/" + kCode, std::move(reply)); }
  void approve(const std::string& key = kKeyB64, const std::string& id = kId) {
    poll(HttpReply::json(200, json{{"status", "approved"}, {"backup_id", id}, {"backup_key", key}}.dump()));
  }
  Result<BackupKey> run(std::string_view locale = "en", std::string_view action = "link") {
    return run_backup_recovery_flow(env, kId, action, locale);
  }
  // Counts every poll the server received, including those answered from the queue. poll_times is
  // filled only by the handlers.
  std::size_t polls() { return server.requests_to("/api/backup-recovery/device/poll/" + kCode).size(); }
};

}  // namespace

TEST(RecoveryFlow, ApprovalAfterPendingReturnsTheKeyAndSendsOnlyTheDigest) {
  Service s;
  // Replaces the pending handler. The time is recorded before the size is checked, so the first
  // poll sees 1 and stays pending, and the second is approved.
  s.server.on("GET", "/api/backup-recovery/device/poll/" + kCode, [&s](const vpos::testing::HttpRequest&) {
    s.poll_times.push_back(std::chrono::duration<double>(s.now - s.start).count());
    if (s.poll_times.size() == 1) return HttpReply::json(200, R"({"status":"pending"})");
    return HttpReply::json(200, json{{"status", "approved"}, {"backup_id", kId}, {"backup_key", kKeyB64}}.dump());
  });
  auto key = s.run("ar", "restore");
  ASSERT_TRUE(key) << key.error().message;
  // Byte 0 is 1 and byte 31 is 32, so the key comes back decoded, not as Base64 text.
  for (int i = 0; i < 32; ++i) EXPECT_EQ((*key)[i], i + 1);
  ASSERT_EQ(s.opened.size(), 1u);
  EXPECT_EQ(s.polls(), 2u);
  // Each poll waits 3 s after the step before it.
  EXPECT_EQ(s.poll_times, (std::vector<double>{3, 6}));

  auto starts = s.server.requests_to("/api/backup-recovery/device/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].header("content-type"), "application/json");
  json body = json::parse(starts[0].body);
  // The whole body is compared, so an extra field would fail the test too. The machine identifier
  // appears only as its hash.
  EXPECT_EQ(
      body,
      (json{
          {"backup_id", kId}, {"action", "restore"}, {"machine_uid", heartbeat_device_hash(kUid)}, {"locale", "ar"}}));
  // The identifier is the database's at-rest key: it never goes out.
  for (const auto& r : s.server.requests()) {
    // Target, body and header values are searched in the start request and in the polls alike.
    EXPECT_EQ(r.body.find(kUid), std::string::npos);
    EXPECT_EQ(r.target.find(kUid), std::string::npos);
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kUid), std::string::npos) << name;
  }
}

TEST(RecoveryFlow, LocalesOtherThanArabicAskForEnglish) {
  // The match is exact: "AR" in upper case asks for English, and so does an empty locale.
  for (const char* locale : {"fr", "", "AR", "en"}) {
    Service s;
    s.approve();
    ASSERT_TRUE(s.run(locale));
    EXPECT_EQ(json::parse(s.server.requests_to("/api/backup-recovery/device/start")[0].body)["locale"], "en") << locale;
  }
}

// A failure that may pass costs one more poll and does not end the flow. A 503 is retried when its
// code is another one or its body is not JSON; only backup_recovery_unavailable makes it final, as
// the next test shows.
TEST(RecoveryFlow, PollAnswersThatAreRetriedThenApproved) {
  struct Case {
    const char* name;
    HttpReply reply;
  };
  std::vector<Case> cases = {
      {"429", HttpReply::json(429, "{}")},
      {"502", HttpReply::json(502, "{}")},
      {"503 other code", HttpReply::json(503, R"({"code":"maintenance"})")},
      {"503 not JSON", HttpReply::text(503, "<html>busy</html>")},
      {"connection closed", HttpReply::closed()},
  };
  for (auto& c : cases) {
    Service s;
    s.poll(c.reply);
    s.approve();
    auto key = s.run();
    EXPECT_TRUE(key) << c.name << ": " << (key ? "" : key.error().message);
    // One poll got the failure and one the approval.
    EXPECT_EQ(s.polls(), 2u) << c.name;
  }
}

TEST(RecoveryFlow, PollAnswersThatEndTheFlow) {
  struct Case {
    HttpReply reply;
    const char* failure;
  };
  // Starts from a valid approval and overrides one field, so each case has a single cause. Passing
  // nullptr sets the field to null and does not remove it.
  auto approved = [](json extra) {
    json body = {{"status", "approved"}, {"backup_id", kId}, {"backup_key", kKeyB64}};
    body.update(extra);
    return HttpReply::json(200, body.dump());
  };
  // A 404 is final, unlike the 429 and 502 above. A reply without a status is treated like one
  // with an unknown status. A null identifier counts as a different backup, while a null key has a
  // message of its own.
  std::vector<Case> cases = {
      {HttpReply::json(404, "{}"), "Account backup approval could not be checked."},
      {HttpReply::json(503, R"({"code":"backup_recovery_unavailable"})"),
       "Account backup recovery is temporarily unavailable."},
      {HttpReply::json(200, R"({"status":"denied"})"), "The account backup request was denied."},
      {HttpReply::json(200, R"({"status":"expired"})"), "The account backup request expired. Start again."},
      {HttpReply::json(200, R"({"status":"later"})"), "Account backup approval has an unknown status."},
      {HttpReply::json(200, R"({})"), "Account backup approval has an unknown status."},
      {HttpReply::text(200, "approved"), "Invalid account recovery result: the reply is not JSON"},
      {approved({{"backup_id", "0190aaaa-0000-7000-8000-0000000000ad"}}),
       "Account approval was for a different backup."},
      {approved({{"backup_id", nullptr}}), "Account approval was for a different backup."},
      {approved({{"backup_key", nullptr}}), "The approved account did not provide a backup key"},
      // 31 bytes; the same 32 bytes without their padding; URL-safe letters.
      {approved({{"backup_key", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e"}}), "Invalid account backup key"},
      {approved({{"backup_key", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"}}), "Invalid account backup key"},
      {approved({{"backup_key", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHy-="}}), "Invalid account backup key"},
  };
  for (auto& c : cases) {
    Service s;
    s.poll(c.reply);
    auto key = s.run();
    ASSERT_FALSE(key) << c.failure;
    EXPECT_EQ(key.error().message, c.failure);
    // A single poll shows that none of these answers was retried.
    EXPECT_EQ(s.polls(), 1u) << c.failure;
  }
}

// Polls run at 3, 6 and so on up to 597 virtual seconds, which makes 597 / 3 = 199. The next would
// fall on 600, the limit itself, so it is not sent.
TEST(RecoveryFlow, AServiceThatStaysPendingTimesOutJustBefore600Seconds) {
  Service s;
  auto key = s.run();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "Account approval timed out. Start the request again.");
  ASSERT_EQ(s.polls(), 199u);
  EXPECT_EQ(s.poll_times.back(), 597);
  // The flow gives up without first sleeping until the limit.
  EXPECT_LT(s.now - s.start, kApprovalTimeLimit);
}

TEST(RecoveryFlow, StartRepliesThatEndTheFlowBeforeAnyPoll) {
  struct Case {
    int status;
    std::string body;
    const char* failure;
  };
  // Takes the code as JSON and not as a string, so that a case can send the number 32 in its
  // place.
  auto session = [](json code, json url) { return json{{"device_code", code}, {"verify_url", url}}.dump(); };
  const std::string page = Service::sign_in("/approve");
  // A 502 with an HTML body reports the unreadable reply, so the body is parsed before the status
  // is judged. The first bad code has the right length of 32 with one "g" in it, and the next two
  // miss that length by one on either side.
  std::vector<Case> cases = {
      {503, R"({"code":"backup_recovery_unavailable"})",
       "Account backup recovery is not available yet. Try again later."},
      {429, R"({"code":"rate_limited"})", "Too many account recovery requests. Try again later."},
      {400, R"({"code":"nope"})", "Could not start account backup recovery."},
      {500, "{}", "Could not start account backup recovery."},
      {200, "<html>", "Invalid account recovery response: the reply is not JSON"},
      {502, "<html>", "Invalid account recovery response: the reply is not JSON"},
      {200, session("0123456789abcdefg123456789abcdef", page), "Invalid account recovery session"},
      {200, session(std::string(31, 'a'), page), "Invalid account recovery session"},
      {200, session(std::string(33, 'a'), page), "Invalid account recovery session"},
      {200, session(32, page), "Invalid account recovery session"},
      {200, session(kCode, nullptr), "Account recovery response did not include a sign-in link"},
      {200, session(kCode, "http://" + sign_in_hosts().back() + "/approve"), "Invalid sign-in URL"},
      {200, session(kCode, "https://" + sign_in_hosts().back() + ":8443/approve"), "Invalid sign-in URL"},
  };
  for (auto& c : cases) {
    Service s;
    // Sets the reply directly because started() takes JSON, while some of these bodies are not
    // JSON.
    s.server.on("POST", "/api/backup-recovery/device/start", HttpReply::json(c.status, c.body));
    auto key = s.run();
    ASSERT_FALSE(key) << c.failure;
    EXPECT_EQ(key.error().message, c.failure);
    EXPECT_EQ(s.polls(), 0u) << c.failure;
  }
}

// The refusals come before the run that succeeds, because the check for no requests holds only
// until that run contacts the server.
TEST(RecoveryFlow, BadArgumentsAndAShortMachineIdSendNothing) {
  Service s;
  EXPECT_EQ(run_backup_recovery_flow(s.env, "not-a-uuid", "link", "en").error().message,
            "Invalid account backup identifier");
  EXPECT_EQ(run_backup_recovery_flow(s.env, kId, "delete", "en").error().message, "Invalid account backup action");
  // Seven characters are too few to identify the machine, and the flow stops before it contacts
  // the service.
  s.env.machine_uid = "1234567";
  EXPECT_EQ(s.run().error().message, "Could not identify this register for account approval");
  EXPECT_TRUE(s.server.requests().empty());
  // Braced and plain forms of the identifier go out as given.
  s.env.machine_uid = kUid;
  s.approve("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", "{" + kId + "}");
  EXPECT_TRUE(run_backup_recovery_flow(s.env, "{" + kId + "}", "link", "en"));
}

TEST(SignInUrl, OnlyHttpsOnTheMakersHostsOnTheDefaultPort) {
  const auto hosts = sign_in_hosts();
  // The number of hosts is pinned, so adding or dropping one has to be a deliberate change here as
  // well.
  ASSERT_EQ(hosts.size(), 4u);
  for (const auto& h : hosts) {
    EXPECT_TRUE(check_sign_in_url("https://" + h + "/approve?code=1")) << h;
    // Naming port 443 is the same as leaving the port out; other ports are refused.
    EXPECT_TRUE(check_sign_in_url("https://" + h + ":443/approve")) << h;
  }
  const std::string& h = hosts.back();
  // Each link breaks one rule: plain http, another port, user details before the host, an accepted
  // host used only as a prefix or in the query, a missing scheme, a space, or a scheme that is not
  // for the web.
  for (const std::string& bad : std::vector<std::string>{
           "http://" + h + "/a", "https://" + h + ":8443/a", "https://user@" + h + "/a", "https://user:pw@" + h + "/a",
           "https://" + h + ".evil.example/a", "https://evil.example/?" + h, "//" + h + "/a", "/approve", "",
           "https://" + h + "/a b", "javascript:alert(1)", "file:///etc/passwd"})
    EXPECT_FALSE(check_sign_in_url(bad)) << bad;
}

// A stub named xdg-open, placed first on PATH, writes down how many arguments it got and the first
// of them.
TEST(SignInUrl, TheOpenerGetsTheUrlAsItsOneArgumentWithoutAShell) {
  vpos::testing::TempDir bin;
  const auto record = bin / "seen";
  {
    // The inner scope closes the file before it is run, so the script is complete on disk and no
    // longer open for writing.
    std::ofstream stub(bin / "xdg-open");
    // The stub writes to a temporary name and then renames it, so the record appears only once it
    // is complete.
    stub << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << (bin / "seen.tmp").string() << "'\nmv '"
         << (bin / "seen.tmp").string() << "' '" << record.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  // The old PATH stays behind the stub's folder because the stub itself still needs mv.
  setenv("PATH", (bin.path().string() + ":" + saved).c_str(), 1);
  // The characters &, $( ), ; and backticks mean something to a shell, which would split or expand
  // the link. They have to arrive unchanged.
  const std::string url = "https://" + sign_in_hosts().back() + "/approve?a=1&b=$(touch%20x);c=`id`";
  auto r = open_url_in_browser(url);
  // PATH is restored before the first assertion, since a failing ASSERT leaves the test at once.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r) << r.error().message;
  // The opener may return before the stub has finished, so the test waits for the record.
  ASSERT_TRUE(vpos::testing::eventually([&] { return std::filesystem::exists(record); }));
  std::ifstream in(record);
  std::stringstream seen;
  seen << in.rdbuf();
  EXPECT_EQ(seen.str(), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(bin / "x"));
  // The opener checks the link itself and does not depend on its caller for that.
  EXPECT_EQ(open_url_in_browser("http://" + sign_in_hosts().back() + "/a").error().message, "Invalid sign-in URL");
}
