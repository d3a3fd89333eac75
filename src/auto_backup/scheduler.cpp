// Automatic backups: one run with its pruning, the failure record, the
// scheduler's check, and the commands that run or configure them.
#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include "common/background_tasks.hpp"
#include "auto_backup/auto_backup.hpp"
#include "auto_backup/gate.hpp"
#include "common/log.hpp"
#include "common/task_failure.hpp"
#include "db_crypto/backup_file.hpp"
#include "db_crypto/kept_database.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {
namespace fs = std::filesystem;

std::string auto_backup_file_name(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = std::time_t(ms / 1000);
  int millis = int(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  char full[128];  // room for any int millis, so the name is never cut
  std::snprintf(full, sizeof full, "VorthanePOS-auto-%s-%03d.vorthane-backup", buf, millis);
  return full;
}

bool is_auto_backup_file(std::string_view name) {
  return name.starts_with("VorthanePOS-auto-") && name.ends_with(".vorthane-backup");
}

namespace {

auto wall_clock(const BackupApp& app) { return app.clock ? app.clock() : std::chrono::system_clock::now(); }

// The automatic backups in folder, oldest first; the OS text when it cannot be listed.
Result<std::vector<fs::path>> list_auto_backups(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return fail(ec.message());
  std::vector<fs::path> files;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_auto_backup_file(it->path().filename().string())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

Result<> prune_auto_backups(const fs::path& folder) {
  VPOS_TRY_ASSIGN(auto files, list_auto_backups(folder));
  if (files.size() <= size_t(kAutoBackupRetention)) return {};
  const size_t excess = files.size() - size_t(kAutoBackupRetention);
  for (size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    fs::remove((files)[i], ec);
    if (ec) return fail("Remove old backup: " + ec.message());
  }
  return {};
}

int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  __int128 p = __int128(a) * b;
  if (p > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (p < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return int64_t(p);
}

int64_t signed_setting(const std::optional<std::string>& text, int64_t fallback) {
  if (!text || text->empty()) return fallback;
  std::string_view v = *text;
  if (v.front() == '+') v.remove_prefix(1);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return fallback;
  return out;
}

// Steps of a run after the locks are taken: settings read and checked, keys
// loaded, the backup written, the success recorded.
Result<> prepared_run(const BackupApp& app) {
  std::optional<std::string> enabled, destination, interval;
  Result<BackupKeys> keys = fail("");
  {
    VPOS_TRY_ASSIGN(auto db, open_backup_settings_database(app));
    for (auto [key, out] :
         {std::pair{"auto_backup_enabled", &enabled}, std::pair{"auto_backup_destination", &destination},
          std::pair{"auto_backup_interval_hours", &interval}}) {
      VPOS_TRY_ASSIGN(auto v, read_backup_setting(db.get(), key));
      *out = std::move(v);
    }
    keys = load_backup_keys(db.get(), std::nullopt, true);
  }
  if (enabled != "1") return fail("Automatic backups are not enabled");
  if (!destination) return fail("Automatic backup location is not set");
  if (!interval_setting_valid(interval)) return fail("Automatic backup interval is invalid");
  VPOS_TRY_ASSIGN(auto dir, app.app_data_dir());
  VPOS_TRY_ASSIGN(auto folder, check_backup_destination(dir, *destination));
  if (!keys) return std::unexpected(keys.error());
  if (auto r = run_automatic_backup(app, *keys, folder); !r) return r;
  VPOS_TRY_ASSIGN(auto db, open_backup_settings_database(app));
  return upsert_setting(db.get(), {{"auto_backup_last_success_epoch", std::to_string(now_epoch_seconds(app))},
                                   {"auto_backup_last_error", ""},
                                   {"auto_backup_retry_after_epoch", "0"}});
}

}  // namespace

Result<> run_automatic_backup(const BackupApp& app, const BackupKeys& keys, const fs::path& folder) {
  VPOS_TRY_ASSIGN(auto dir, app.app_data_dir());
  VPOS_TRY_ASSIGN(auto db_path, backup_database_path(app));
  const fs::path path = folder / auto_backup_file_name(wall_clock(app));
  int freed = 0;
  for (;;) {
    auto written =
        create_backup_snapshot(std::nullopt, db_path, dir, path, keys.key_hex, keys.salt_hex, keys.account_backup_id);
    if (written) {
      if (auto pruned = prune_auto_backups(folder); !pruned)
        logger("app_lib::auto_backup")
            ->warn("Automatic backup succeeded but old backups could not be pruned: {}", pruned.error().message);
      return {};
    }
    if (classify_backup_error(written.error().message) != "destination_full" || freed >= kAutoBackupMaxSpaceRetries)
      return written;
    VPOS_TRY_ASSIGN(auto files, list_auto_backups(folder));
    // The only automatic backup left is never given up to make room.
    if (files.size() < 2) return written;
    std::error_code ec;
    fs::remove(files.front(), ec);
    if (ec) return fail("Remove oldest backup: " + ec.message());
    ++freed;
  }
}

void record_backup_failure(const BackupApp& app, std::string_view text) {
  auto shared = app.db_lock->read();
  auto db = open_backup_settings_database(app);
  if (!db) return;
  (void)upsert_setting(db->get(), {{"auto_backup_last_error", classify_backup_error(text)},
                                   {"auto_backup_retry_after_epoch",
                                    std::to_string(saturating_add(now_epoch_seconds(app), kAutoBackupRetryDelay))}});
}

bool auto_backup_check(const BackupApp& app, KeptDatabase* kept) {
  std::optional<std::string> enabled, interval, last_success, retry_after;
  {
    // Even the light read holds DbLock's shared side: see the header.
    auto shared = app.db_lock->read();
    auto path = backup_database_path(app);
    if (!path) return false;
    DatabaseUse db(kept, *path, [&app] { return open_backup_settings_database(app); });
    if (!db) return false;
    auto read = [&](const char* key) {
      auto v = read_backup_setting(db.db(), key);
      return v ? std::move(*v) : std::nullopt;
    };
    enabled = read("auto_backup_enabled");
    interval = read("auto_backup_interval_hours");
    last_success = read("auto_backup_last_success_epoch");
    retry_after = read("auto_backup_retry_after_epoch");
  }
  const int64_t now = now_epoch_seconds(app);
  const int64_t hours = signed_setting(interval, 1);
  const int64_t next = saturating_add(signed_setting(last_success, 0), saturating_mul(hours, 3600));
  if (enabled != "1" || now < signed_setting(retry_after, 0) || now < next) return false;

  Result<> run = fail("");
  {
    std::lock_guard backup(app.backup_lock->mutex);
    auto shared = app.db_lock->read();
    run = prepared_run(app);
  }
  if (!run) {
    logger("app_lib::auto_backup")->warn("Automatic backup failed: {}", run.error().message);
    record_backup_failure(app, run.error().message);
  }
  return true;
}

void start_auto_backup_scheduler(BackupApp app) {
  start_background_task("auto_backup_scheduler", [app = std::move(app)](std::stop_token stop) {
    // The minute's light read goes through a connection kept for the
    // scheduler (closed by the fence like every kept one); a run itself
    // opens what it needs.
    KeptDatabase kept(std::shared_ptr<DbLock>(app.keepalive, app.db_lock));
    while (!wait_or_stopped(stop, kAutoBackupCheckPeriod)) auto_backup_check(app, &kept);
  });
}

namespace {

Result<nlohmann::ordered_json> run_now_body(const BackupApp& app, const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto admin, require_admin(*app.grant, token));
  const std::optional<std::string> session = admin.session_token;
  if (auto r = authorize_session_command(
          *app.grant, session, *app.db_lock, [&app] { return backup_database_path(app); }, "manage_data");
      !r)
    return std::unexpected(r.error());
  Result<> run = fail("");
  {
    std::lock_guard backup(app.backup_lock->mutex);
    auto shared = app.db_lock->read();
    run = check_session(*app.grant, session);
    if (run) run = prepared_run(app);
  }
  if (!run) {
    record_backup_failure(app, run.error().message);
    return std::unexpected(run.error());
  }
  VPOS_TRY(check_session(*app.grant, session));
  auto shared = app.db_lock->read();
  return read_gated_status(app, session);
}

Result<nlohmann::ordered_json> configure_body(const BackupApp& app, const std::string& destination,
                                              int64_t interval_hours, std::optional<std::string>& passphrase,
                                              const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto admin, require_admin(*app.grant, token));
  const std::optional<std::string> session = admin.session_token;
  if (std::find(std::begin(kAutoBackupIntervals), std::end(kAutoBackupIntervals), interval_hours) ==
      std::end(kAutoBackupIntervals))
    return fail("Unsupported automatic backup interval");
  std::lock_guard backup(app.backup_lock->mutex);
  VPOS_TRY_ASSIGN(auto dir, app.app_data_dir());
  VPOS_TRY_ASSIGN(auto folder, check_backup_destination(dir, destination));
  auto shared = app.db_lock->read();
  Result<BackupKeys> keys = fail("");
  {
    VPOS_TRY_ASSIGN(auto db, open_gated_settings(app, session));
    keys = load_backup_keys(db.get(), passphrase, true);
  }
  if (passphrase) wipe_secret(*passphrase);
  if (!keys) return std::unexpected(keys.error());
  VPOS_TRY(check_session(*app.grant, session));
  VPOS_TRY(run_automatic_backup(app, *keys, folder));
  VPOS_TRY(check_session(*app.grant, session));
  VPOS_TRY_ASSIGN(auto db, open_gated_settings(app, session));
  std::vector<std::pair<std::string, std::string>> rows = {
      {"auto_backup_enabled", "1"},
      {"auto_backup_destination", folder.string()},
      {"auto_backup_interval_hours", std::to_string(interval_hours)},
      {"auto_backup_last_success_epoch", std::to_string(now_epoch_seconds(app))},
      {"auto_backup_last_error", ""},
      {"auto_backup_retry_after_epoch", "0"}};
  if (keys->created) {
    rows.emplace_back("portable_backup_key", keys->key_hex);
    rows.emplace_back("portable_backup_salt", keys->salt_hex);
  }
  auto saved = upsert_setting(db.get(), rows, session_check(app, session));
  for (auto& [k, v] : rows)
    if (k == "portable_backup_key") wipe_secret(v);
  if (!saved) return std::unexpected(saved.error());
  VPOS_TRY_ASSIGN(auto status, read_auto_backup_settings(db.get()));
  return status.to_json();
}

}  // namespace

Result<nlohmann::ordered_json> run_auto_backup_now(const BackupApp& app, const std::optional<std::string>& token) {
  return run_guarded("Backup task panicked: ", [&] { return run_now_body(app, token); });
}

Result<nlohmann::ordered_json> configure_auto_backup(const BackupApp& app, const std::string& destination,
                                                     int64_t interval_hours, std::optional<std::string> passphrase,
                                                     const std::optional<std::string>& token) {
  WipePassphrase wipe{passphrase};
  return run_guarded("Backup task panicked: ",
                     [&] { return configure_body(app, destination, interval_hours, passphrase, token); });
}

}  // namespace vpos
