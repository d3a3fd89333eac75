// The cloud outbox push: the oldest sync_outbox rows, at most 200 a pass,
// go to the maker's "/api/pos/sync"; rows the cloud acknowledges are deleted
// and the business rows they describe marked is_synced, the others count an
// attempt and keep the pass's failure text.
//
// The push only ever talks to the built-in maker API address:
// VORTHANE_API_URL and the setting api_url can switch it off (any other value
// is refused) but never redirect it. Requests are signed with the account
// headers of the cloud backups. Credentials in a payload (an employee's
// pin_hash) never leave for the cloud; the outbox row keeps them for the LAN.
//
// Locks: cloud_push_lock (one pass at a time), then DbLock (shared to read,
// none during the request, exclusive for the acknowledgement), then the
// outcome mutex. An acknowledgement touches only rows whose six read columns
// still match, and is discarded whole when the account or the terminal
// changed during the request.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "common/canonical_json.hpp"
#include "common/db_lock.hpp"
#include "common/error.hpp"

namespace vpos {

class KeptDatabase;

struct SyncOutcome {
  int64_t pushed = 0;
  int64_t failed = 0;
  std::optional<std::string> error;
};

// What the push reaches of the application.
struct CloudSyncApp {
  std::filesystem::path data_dir;
  DbLock* db_lock = nullptr;
  std::string machine_uid;
  std::shared_ptr<void> keepalive;  // what db_lock points into, for the loop
};

// The process-wide pass lock and last outcome.
struct CloudSyncState {
  std::mutex push_lock;
  std::mutex outcome_mutex;
  std::optional<SyncOutcome> last;
};
CloudSyncState& cloud_sync_state();

// The ids an answer of "/api/pos/sync" acknowledges (`processed`, absent:
// none), or why the body is not a valid answer.
Result<std::set<int64_t>> read_sync_reply(const std::string& body);

// VORTHANE_API_URL (even empty), else the setting api_url, else the built-in;
// a failed read of the setting is "Read sync settings: " + cause.
Result<std::string> cloud_api_base(sqlite3* db);

Result<nlohmann::ordered_json> cloud_sync_status(const CloudSyncApp& app, KeptDatabase* kept = nullptr);
// kept: the loop's connection (none: a command's pass opens its own per step).
Result<nlohmann::ordered_json> push_outbox_batch(const CloudSyncApp& app, KeptDatabase* kept = nullptr);

// The loop: wait (the interval, at least 30 s; 60 s when off), push, repeat.
void cloud_sync_loop(CloudSyncApp app, std::stop_token stop = {});
void start_cloud_sync_loop(const CloudSyncApp& app);

}  // namespace vpos
