// The account approval flow: how a PC gets the key of an account backup.
//
// The maker's account service holds each shop's 32-byte account backup key
// and hands it out only after the shop owner approves the request in a web
// browser. run_backup_recovery_flow starts a device-code request, opens the
// sign-in page in the system browser and polls until the service answers
// (every 3 s, at most 200 polls, 600 s in all); it returns the approved key.
//
// What reaches the service of this PC is the heartbeat's digest of the
// machine identifier, never the identifier: that is the at-rest key of the
// database. The 8-byte minimum is checked on the identifier itself.
//
// The clock, the sleep and the browser opener are a seam: the desktop uses
// the steady clock, a real sleep and xdg-open; tests run the 600 s in
// virtual time against a loopback stand-in of the service.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_api/api_client.hpp"
#include "common/error.hpp"
#include "db_crypto/backup_file.hpp"

namespace vpos {

inline constexpr std::chrono::seconds kApprovalTimeLimit{600};
inline constexpr std::chrono::seconds kApprovalPollInterval{3};
inline constexpr int kApprovalPollAttempts = 200;
inline constexpr std::chrono::seconds kApprovalRequestLimit{12};

struct RecoveryFlowEnv {
  MakerApi api;             // base address (trailing "/" removed here) and call options
  std::string machine_uid;  // the raw identifier; only its digest is sent
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
  std::function<Result<>(const std::string&)> open_url;
};
// The real one: the maker API, machine_uid(), the steady clock, a real
// sleep and open_url_in_browser.
RecoveryFlowEnv desktop_recovery_flow_env();

// backup_id: any UUID text form, sent unchanged; action "link" or "restore";
// locale "ar" or anything else for English. The caller wipes the key.
Result<BackupKey> run_backup_recovery_flow(const RecoveryFlowEnv& env, std::string_view backup_id,
                                           std::string_view action, std::string_view locale);

// An absolute https URL without user or password, on port 443 (or none),
// whose host is one of sign_in_hosts().
bool check_sign_in_url(std::string_view url);
// The API's own host, the web domain, its www subdomain, the web app host.
std::vector<std::string> sign_in_hosts();

// check_sign_in_url, then xdg-open with the URL as its one argument (found
// on PATH, no shell, standard streams closed, not waited for; the child is
// reaped in the background). "Invalid sign-in URL", "Open browser: " + cause.
Result<> open_url_in_browser(const std::string& url);

}  // namespace vpos
