// Backup settings rows, key material, destination checks, failure codes and
// the status record.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "auto_backup/auto_backup.hpp"
#include "auto_backup/gate.hpp"
#include "common/hex.hpp"
#include "common/page_path.hpp"
#include "common/settings_rows.hpp"
#include "db_crypto/backup_file.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/role_files.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {
namespace fs = std::filesystem;

// Keeps backup settings as text rows in the business database and turns them into key material, a
// checked destination and a status record. A caller opens the database with
// open_backup_settings_database and hands the handle to the readers, or to upsert_setting, which
// writes a set of rows as one transaction. Rows are read as optional text, so the code can tell a
// setting that was not made from one that is damaged. Path checks and error classification work
// without the database; they meet in the failure texts, which classify_backup_error maps to short
// codes.
BackupLock& process_backup_lock() {
  static BackupLock lock;
  return lock;
}

// Only the addresses of db_lock and grant are stored, so both must outlive the returned app and
// its copies.
BackupApp desktop_backup_app(DbLock& db_lock, DataAccessGrant& grant) {
  BackupApp app;
  app.app_data_dir = [] { return application_data_dir(); };
  app.db_lock = &db_lock;
  app.grant = &grant;
  app.backup_lock = &process_backup_lock();
  return app;
}

int64_t now_epoch_seconds(const BackupApp& app) {
  auto t = app.clock ? app.clock() : std::chrono::system_clock::now();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : int64_t(s);
}

Result<fs::path> backup_database_path(const BackupApp& app) { return business_database_path(app.app_data_dir()); }

Result<SqliteDb> open_backup_settings_database(const BackupApp& app) {
  VPOS_TRY_ASSIGN(auto path, backup_database_path(app));
  auto db = sqlite_connect(path);
  if (!db) return fail("Open database for backup settings: " + db.error().message);
  return db;
}

Result<std::optional<std::string>> read_backup_setting(sqlite3* db, std::string_view key) {
  auto value = setting_text(db, key);
  if (!value) return wrap("Read backup settings", value.error());
  return value;
}

// Writes all rows or none. before_write runs twice, once before the transaction and once just
// before COMMIT, so a condition that stops holding while the write lock is awaited or the rows are
// written still cancels the save. An empty function skips both checks.
Result<> upsert_setting(sqlite3* db, const std::vector<std::pair<std::string, std::string>>& rows,
                        const std::function<Result<>()>& before_write) {
  if (before_write)
    if (auto r = before_write(); !r) return r;
  // IMMEDIATE takes SQLite's write lock at once, so a conflict with another writer shows up here
  // and not halfway through the rows.
  if (auto r = sqlite_exec(db, "BEGIN IMMEDIATE"); !r) return r;
  auto rollback = [&] { (void)sqlite_exec(db, "ROLLBACK"); };
  for (const auto& [key, value] : rows) {
    if (auto done = put_setting_text(db, key, value); !done) {
      rollback();
      return fail("Save backup settings: " + done.error().message);
    }
  }
  if (before_write)
    if (auto r = before_write(); !r) {
      rollback();
      return r;
    }
  // A COMMIT that fails, for instance because the database is busy, can leave the transaction
  // open; the rollback ends it so the connection can start another.
  if (auto r = sqlite_exec(db, "COMMIT"); !r) {
    rollback();
    return fail("Commit backup settings: " + r.error().message);
  }
  return {};
}

BackupKeys::~BackupKeys() {
  wipe_secret(key_hex);
  wipe_secret(salt_hex);
}

namespace {

// Counts decoded bytes, not characters: a 16-byte value needs 32 hex digits. The decoded copy is
// wiped, but the text passed in stays the caller's to wipe.
bool hex_of_length(const std::optional<std::string>& text, size_t bytes) {
  if (!text) return false;
  auto decoded = decode_hex(*text);
  bool ok = decoded && decoded->size() == bytes;
  if (decoded) wipe_secret(decoded->data(), decoded->size());
  return ok;
}

bool valid_uuid(const std::optional<std::string>& text) { return text && parse_account_backup_id(*text).has_value(); }

}  // namespace

// Chooses between two stored pairs. With prefer_account, a complete account pair wins, and if both
// of its rows are absent the portable pair is tried. The passphrase is used only when neither
// portable row exists; with a stored pair it is ignored, not compared.
Result<BackupKeys> load_backup_keys(sqlite3* db, const std::optional<std::string>& passphrase, bool prefer_account) {
  if (prefer_account) {
    VPOS_TRY_ASSIGN(auto key, read_backup_setting(db, "account_backup_key"));
    VPOS_TRY_ASSIGN(auto id, read_backup_setting(db, "account_backup_id"));
    // Half a pair is an error and not a reason to fall back, since falling back would silently
    // encrypt the backup under a different key than the account's.
    if (key.has_value() != id.has_value()) return fail("Account backup recovery settings are incomplete");
    if (key.has_value()) {
      if (!hex_of_length(key, kBackupKeyLen) || !valid_uuid(id))
        return fail("Account backup recovery settings are damaged");
      BackupKeys out;
      out.key_hex = *key;
      out.account_backup_id = *id;
      // out already holds its own copy, which its destructor wipes; this clears the text read from
      // the row.
      wipe_secret(*key);
      return out;
    }
  }
  VPOS_TRY_ASSIGN(auto key, read_backup_setting(db, "portable_backup_key"));
  VPOS_TRY_ASSIGN(auto salt, read_backup_setting(db, "portable_backup_salt"));
  if (!key.has_value() && !salt.has_value()) {
    if (!passphrase) return fail("Set a recovery password before creating portable backups");
    // The new salt and key are not written here. created tells the caller that this pair is not in
    // the settings yet; without the salt the same password could not derive this key again.
    VPOS_TRY_ASSIGN(auto new_salt, random_salt());
    VPOS_TRY_ASSIGN(auto derived, derive_backup_key(*passphrase, new_salt));
    BackupKeys out;
    out.key_hex = to_hex(derived);
    out.salt_hex = to_hex(new_salt);
    out.created = true;
    wipe_secret(derived.data(), derived.size());
    return out;
  }
  if (key.has_value() != salt.has_value()) return fail("Portable backup encryption settings are incomplete");
  if (!hex_of_length(key, kBackupKeyLen) || !hex_of_length(salt, kBackupSaltLen))
    return fail("Portable backup encryption settings are damaged");
  BackupKeys out;
  out.key_hex = *key;
  out.salt_hex = *salt;
  wipe_secret(*key);
  return out;
}

// Reduces a path to the volume it names, for comparison only. "C:/Backups/x" gives "c:", and
// "//Srv/Share/a" gives the server and share names in lower case. A path such as /srv/app names
// neither and gives nullopt.
std::optional<std::string> normalize_backup_path(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  // Lower case by the Unicode rules would matter only for non-ASCII share
  // names; those are folded by their ASCII letters here.
  auto lower = [](std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
  };
  auto share_key = [&](std::string_view rest) -> std::optional<std::string> {
    std::vector<std::string> pieces;
    size_t i = 0;
    // Collects the first two non-empty pieces, so doubled separators do no harm. When no separator
    // is left, j becomes the length and i moves past it, which ends the loop. A server name
    // without a share gives no key.
    while (i <= rest.size() && pieces.size() < 2) {
      size_t j = rest.find('\\', i);
      if (j == std::string_view::npos) j = rest.size();
      if (j > i) pieces.emplace_back(rest.substr(i, j - i));
      i = j + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    return "\\\\" + lower(pieces[0]) + "\\" + lower(pieces[1]);
  };
  std::string_view v = text;
  // Tested before the shorter prefix that it begins with. Stripping only four characters would
  // leave text starting with UNC, which matches neither the drive form nor the share form.
  if (v.starts_with("\\\\?\\UNC\\")) return share_key(v.substr(8));
  if (v.starts_with("\\\\?\\")) v.remove_prefix(4);
  if (v.size() >= 2 && ((v[0] >= 'a' && v[0] <= 'z') || (v[0] >= 'A' && v[0] <= 'Z')) && v[1] == ':')
    return lower(std::string(v.substr(0, 2)));
  if (v.starts_with("\\\\")) return share_key(v.substr(2));
  return std::nullopt;
}

// Returns the resolved folder, not the path as given, so the caller works with the place that was
// checked. Both folders must exist, because canonical fails otherwise.
Result<fs::path> check_backup_destination(const fs::path& data_dir, const fs::path& destination) {
  VPOS_TRY(check_page_path_nul(destination.native()));
  std::error_code ec;
  fs::path a = fs::canonical(data_dir, ec);
  if (ec) return fail(ec.message());
  fs::path d = fs::canonical(destination, ec);
  if (ec || destination.empty()) return fail("The selected backup drive or folder is unavailable");
  if (!fs::is_directory(d, ec)) return fail("Choose an available folder for automatic backups");
  // Compares whole path components. With data in /srv/app, both /srv/app and /srv/app/bk use up
  // every component of a and are refused, while /srv/app2 differs at its second name and passes
  // this step.
  auto ai = a.begin(), di = d.begin();
  for (; ai != a.end() && di != d.end() && *ai == *di; ++ai, ++di) {
  }
  if (ai == a.end()) return fail("Choose a backup location outside the application data folder");
  // A backup on the drive that holds the database dies with it. POSIX paths
  // name no drive, so the two folders' file systems are compared (links
  // resolved above); drive letters and network shares by their keys.
  struct stat sa {
  }, sd{};
  if (::stat(a.c_str(), &sa) != 0) return fail(std::strerror(errno));
  if (::stat(d.c_str(), &sd) != 0) return fail("The selected backup drive or folder is unavailable");
  if (sa.st_dev == sd.st_dev) return fail("backup_same_volume");
  auto ka = normalize_backup_path(a.string()), kd = normalize_backup_path(d.string());
  if (ka && kd && *ka == *kd) return fail("backup_same_volume");
  return d;
}

// The first match wins and the tests look for lower-case text, hence the folding. "No space left
// on device" becomes destination_full, and text that matches nothing becomes backup_failed.
// Rewording a failure message such as the unavailable-folder one in check_backup_destination
// changes its code here.
std::string classify_backup_error(std::string_view text) {
  std::string s(text);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  if (s.find("backup_same_volume") != std::string::npos) return "destination_same_volume";
  if (s.find("drive or folder is unavailable") != std::string::npos || s.find("no such file") != std::string::npos)
    return "destination_unavailable";
  if (s.find("space") != std::string::npos || s.find("disk full") != std::string::npos) return "destination_full";
  return "backup_failed";
}

namespace {

// A decimal number the way the status reads it: an optional '+', digits only.
template <typename T>
std::optional<T> parse_decimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view v = *text;
  // from_chars does not accept a leading '+', so it is dropped first; a lone "+" then leaves
  // nothing to parse and is refused.
  if (v.front() == '+') v.remove_prefix(1);
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be used up and fit T: "12h" is refused, and so is "300" for uint8_t.
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

}  // namespace

int interval_from_setting(const std::optional<std::string>& text) {
  auto n = parse_decimal<uint8_t>(text);
  if (!n) return 1;
  for (int allowed : kAutoBackupIntervals)
    if (allowed == *n) return allowed;
  return 1;
}

// False only for a number that parses but that interval_from_setting would replace. Missing or
// unparsable text counts as valid, because it is simply read as the default of 1.
bool interval_setting_valid(const std::optional<std::string>& text) {
  auto n = parse_decimal<uint8_t>(text);
  return !n || interval_from_setting(text) == *n;
}

Result<AutoBackupStatus> read_auto_backup_settings(sqlite3* db) {
  // The order matters: the indexes of v used below refer to positions in this list.
  const char* keys[] = {"portable_backup_key",        "portable_backup_salt",
                        "account_backup_key",         "account_backup_id",
                        "auto_backup_enabled",        "auto_backup_destination",
                        "auto_backup_interval_hours", "auto_backup_last_success_epoch",
                        "auto_backup_last_error"};
  std::optional<std::string> v[9];
  for (int i = 0; i < 9; ++i) {
    VPOS_TRY_ASSIGN(auto r, read_backup_setting(db, keys[i]));
    v[i] = std::move(r);
  }
  AutoBackupStatus s;
  // The status reports only whether each pair is well formed. Damaged or half-present pairs read
  // as not set up here, while load_backup_keys returns an error for them.
  s.password_recovery = hex_of_length(v[0], kBackupKeyLen) && hex_of_length(v[1], kBackupSaltLen);
  s.account_recovery = hex_of_length(v[2], kBackupKeyLen) && valid_uuid(v[3]);
  s.enabled = v[4] && *v[4] == "1";
  s.destination = v[5];
  s.interval_hours = interval_from_setting(v[6]);
  s.last_success_epoch = parse_decimal<int64_t>(v[7]);
  if (v[8] && !v[8]->empty()) s.last_error = v[8];
  // Two of these texts are keys, so the whole array is cleared; s keeps its own copies of the
  // destination and the error text.
  for (auto& text : v)
    if (text) wipe_secret(*text);
  return s;
}

// Unset optional values are written as null, so the object has the same keys in the same order
// each time.
nlohmann::ordered_json AutoBackupStatus::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["configured"] = account_recovery || password_recovery;
  j["accountRecovery"] = account_recovery;
  j["passwordRecovery"] = password_recovery;
  j["enabled"] = enabled;
  j["destination"] = destination ? nlohmann::ordered_json(*destination) : nlohmann::ordered_json(nullptr);
  j["intervalHours"] = interval_hours;
  j["lastSuccessEpoch"] = last_success_epoch ? nlohmann::ordered_json(*last_success_epoch) : nullptr;
  j["lastError"] = last_error ? nlohmann::ordered_json(*last_error) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace vpos
