// run_backup_recovery_flow: the device-code exchange with the account service.
#include <thread>

#include "admin_api/remote_config.hpp"
#include "backup_recovery/recovery.hpp"
#include "backup_recovery/recovery_replies.hpp"
#include "common/canonical_json.hpp"
#include "db_crypto/crypto.hpp"

namespace vpos {

namespace {

// Drives the approval from argument checks to the returned key. Arguments are checked before any
// request is sent; then one start request yields a session, its page is opened, and a loop polls
// for the answer. read_start_reply and read_poll_reply judge the replies, while the code here
// decides timing, retries and when to give up.
constexpr const char* kTimedOut = "Account approval timed out. Start the request again.";

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

RecoveryFlowEnv desktop_recovery_flow_env() {
  RecoveryFlowEnv env;
  env.api = default_maker_api();
  env.machine_uid = machine_uid();
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.sleep_until = [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); };
  env.open_url = [](const std::string& url) { return open_url_in_browser(url); };
  return env;
}

Result<BackupKey> run_backup_recovery_flow(const RecoveryFlowEnv& env, std::string_view backup_id,
                                           std::string_view action, std::string_view locale) {
  if (!parse_account_backup_id(backup_id)) return fail("Invalid account backup identifier");
  if (action != "link" && action != "restore") return fail("Invalid account backup action");
  if (env.machine_uid.size() < 8) return fail("Could not identify this register for account approval");
  // Taken before the start request, so the time spent on that request and on opening the browser
  // counts towards the 600 s.
  const auto deadline = env.now() + kApprovalTimeLimit;
  const std::string base = strip_trailing_slashes(env.api.base_url);
  ApiCallOptions call = env.api.call;
  call.timeout = kApprovalRequestLimit;

  json start = {{"backup_id", std::string(backup_id)},
                {"action", std::string(action)},
                {"machine_uid", heartbeat_device_hash(env.machine_uid)},
                {"locale", locale == "ar" ? "ar" : "en"}};
  auto reply = api_post_json(base + "/api/backup-recovery/device/start", start.dump(), call);
  if (!reply) return fail("Could not connect to the account recovery service: " + reply.error().message);
  VPOS_TRY_ASSIGN(auto session, read_start_reply(reply->status, reply->body));
  VPOS_TRY(env.open_url(session.verify_url));

  // read_start_reply accepts only 32 hex digits as the code, so it can be put into the path
  // without escaping.
  const std::string poll_url = base + "/api/backup-recovery/device/poll/" + session.device_code;
  for (int attempts = 0;;) {
    if (attempts >= kApprovalPollAttempts) return fail(kTimedOut);
    ++attempts;
    const auto next = env.now() + kApprovalPollInterval;
    // Gives up at once when the next poll would fall on or after the deadline. With 3 s rounds,
    // the 200th would wake at 600 s at the earliest and ends here.
    if (next >= deadline) return fail(kTimedOut);
    env.sleep_until(next);
    // The request may not outlast the flow's own deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - env.now());
    if (left.count() <= 0) return fail(kTimedOut);
    ApiCallOptions poll = call;
    // With 5 s left, the usual 12 s request limit is cut to 5 s.
    const bool bounded_by_deadline = left < poll.timeout;
    if (bounded_by_deadline) poll.timeout = left;
    auto answer = api_get(poll_url, poll);
    if (!answer) {
      // A timeout is final only if the deadline had shortened the request. Other transport
      // failures use up one attempt and the loop goes on.
      if (bounded_by_deadline && answer.error().message == "license.net_timeout") return fail(kTimedOut);
      continue;
    }
    PollVerdict verdict = read_poll_reply(answer->status, answer->body, backup_id);
    if (verdict.kind == PollVerdict::Retry) continue;
    if (verdict.kind == PollVerdict::Fail) return fail(verdict.failure);
    BackupKey key = verdict.key;
    wipe_secret(verdict.key.data(), verdict.key.size());
    return key;
  }
}

}  // namespace vpos
