#include "store_service/backup/snapshot_set.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>

#include "common/canonical_json.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "db_crypto/backup_file.hpp"
#include "db_crypto/backup_key_file.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/db_files.hpp"
#include "common/durable_write.hpp"
#include "db_crypto/recovery.hpp"
#include "migrations/migrations.hpp"

namespace vpos {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSetPrefix = "vorthane-store-";

}  // namespace

std::string snapshot_time_stamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

Result<Bytes> encrypt_portable_backup(const fs::path& data_dir, std::span<const uint8_t> plaintext) {
  fs::path key_file = data_dir / kBackupKeyFile;
  if (!path_present(key_file)) return encrypt_with_secret(machine_uid(), plaintext.data(), plaintext.size());
  VPOS_TRY_ASSIGN(auto material, read_backup_key_file(key_file, machine_uid()));
  return seal_password_backup(material.key, material.salt, plaintext);
}

Result<> write_portable_snapshot_set(const fs::path& temp_copy, const fs::path& db_file) {
  // VACUUM INTO may give the products new rowids, which the product search
  // index refers to; rebuild it on the copy so a restored store finds them.
  {
    auto db = sqlite_connect(temp_copy);
    if (!db) return fail("Open restore candidate: " + db.error().message);
    if (auto r = rebuild_fts_after_vacuum(db->get()); !r) return r;
  }
  if (auto r = open_and_verify_database(temp_copy); !r) return r;
  VPOS_TRY_ASSIGN(auto plain, read_whole_file(temp_copy));
  fs::path data_dir = temp_copy.parent_path();
  if (data_dir.empty()) {
    wipe_secret(plain);
    return fail("Snapshot directory unavailable");
  }
  auto sealed = encrypt_portable_backup(data_dir, plain);
  wipe_secret(plain);
  if (!sealed) return std::unexpected(sealed.error());
  SnapshotManifest manifest;
  manifest.database_hash = sha256_hex(*sealed);
  if (auto w = create_store_file(db_file, *sealed); !w) return w;

  fs::path identity_file = db_file;
  identity_file.replace_extension("identity.enc");
  if (path_present(data_dir / "store-certificate.pem") && path_present(data_dir / "local-register.enc")) {
    SnapshotIdentity identity;
    VPOS_TRY_ASSIGN(auto cert, read_text_file(data_dir / "store-certificate.pem"));
    identity.certificate = std::move(cert);
    VPOS_TRY_ASSIGN(auto key, read_encrypted_text(data_dir / "store-key.enc", machine_uid()));
    identity.private_key = std::move(key);
    VPOS_TRY_ASSIGN(auto reg, read_encrypted_text(data_dir / "local-register.enc", machine_uid()));
    identity.local_register = std::move(reg);
    std::string text = encode_snapshot_identity(identity);
    auto sealed_identity =
        encrypt_portable_backup(data_dir, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    wipe_secret(text);
    if (!sealed_identity) return std::unexpected(sealed_identity.error());
    if (auto w = create_store_file(identity_file, *sealed_identity); !w) return w;
    manifest.identity = identity_file.filename().string();
    manifest.identity_hash = sha256_hex(*sealed_identity);
  }
  manifest.database = db_file.filename().string();
  if (manifest.database.empty()) return fail("Invalid backup name");
  fs::path manifest_file = db_file;
  manifest_file.replace_extension("snapshot.json");
  return create_store_file(manifest_file, encode_snapshot_manifest(manifest));
}

Result<fs::path> write_store_snapshot(ConnectionPool& pool, const fs::path& data_dir, const fs::path& snapshot_dir) {
  std::error_code ec;
  fs::create_directories(snapshot_dir, ec);
  if (ec) return fail(ec.message());
  std::string u = new_record_id();
  fs::path temp = data_dir / (std::string(kPortableSnapshotPrefix) + u + ".tmp");
  auto drop_temp = [&] { remove_plaintext_copy(temp); };
  {
    auto conn = pool.acquire();
    if (!conn) return fail("Store snapshot: " + conn.error().message);
    if (auto done = vacuum_into_private_file(conn->get(), temp); !done) {
      drop_temp();
      return fail("Store snapshot: " + done.error().message);
    }
  }
  fs::path db_file = snapshot_dir / (std::string(kSetPrefix) + snapshot_time_stamp(std::chrono::system_clock::now()) +
                                     "-" + u + ".db.enc");
  auto written = write_portable_snapshot_set(temp, db_file);
  drop_temp();
  if (!written) return std::unexpected(written.error());
  return db_file;
}

namespace {

// The parts of one set name: its stem and which member (or a temporary of one).
struct SetFile {
  std::string stem;
  fs::path path;
  bool manifest = false;
};

// "vorthane-store-YYYYMMDD-HHMMSS-<36>" followed by ".db.enc",
// ".db.identity.enc" or ".db.snapshot.json", or the temporary sibling of one
// ("." + name + ".tmp-" + digits and "-").
std::optional<SetFile> parse_set_file(const fs::path& path) {
  std::string name = path.filename().string();
  bool temporary = false;
  if (name.starts_with('.')) {
    auto tmp = name.find(".tmp-");
    if (tmp == std::string::npos) return std::nullopt;
    std::string_view tail(name.c_str() + tmp + 5);
    if (tail.empty() || tail.find_first_not_of("0123456789-") != std::string_view::npos) return std::nullopt;
    name = name.substr(1, tmp - 1);
    temporary = true;
  }
  const size_t stem_len = kSetPrefix.size() + 8 + 1 + 6 + 1 + 36;
  if (name.size() <= stem_len || !name.starts_with(kSetPrefix)) return std::nullopt;
  std::string stem = name.substr(0, stem_len);
  std::string_view rest(name.c_str() + stem_len);
  std::string_view stamp(stem.c_str() + kSetPrefix.size(), 15);
  for (size_t i = 0; i < stamp.size(); ++i)
    if (i == 8 ? stamp[i] != '-' : (stamp[i] < '0' || stamp[i] > '9')) return std::nullopt;
  if (stem[kSetPrefix.size() + 15] != '-') return std::nullopt;
  std::string_view uuid(stem.c_str() + kSetPrefix.size() + 16, 36);
  if (uuid.find_first_not_of("0123456789abcdef-") != std::string_view::npos) return std::nullopt;
  bool manifest = rest == ".db.snapshot.json";
  if (!manifest && rest != ".db.enc" && rest != ".db.identity.enc") return std::nullopt;
  return SetFile{stem, path, manifest && !temporary};
}

// Seconds since the epoch of a stem's "YYYYMMDD-HHMMSS", and its UTC day.
std::pair<long long, long long> stem_time(const std::string& stem) {
  auto num = [&](size_t at, size_t len) { return std::stoll(stem.substr(kSetPrefix.size() + at, len)); };
  std::tm tm{};
  tm.tm_year = int(num(0, 4)) - 1900;
  tm.tm_mon = int(num(4, 2)) - 1;
  tm.tm_mday = int(num(6, 2));
  tm.tm_hour = int(num(9, 2));
  tm.tm_min = int(num(11, 2));
  tm.tm_sec = int(num(13, 2));
  long long t = timegm(&tm);
  return {t, t >= 0 ? t / 86400 : (t - 86399) / 86400};
}

void remove_set(std::vector<SetFile>& files) {
  // The manifest first: from then on the set is no longer complete, so a
  // deletion cut short never leaves a manifest naming missing members.
  std::stable_partition(files.begin(), files.end(), [](const SetFile& f) { return f.manifest; });
  for (auto& f : files) ::unlink(f.path.c_str());
}

}  // namespace

SnapshotSetsSummary summarize_snapshot_sets(const fs::path& dir) {
  SnapshotSetsSummary summary;
  std::optional<std::string> newest;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return summary;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto f = parse_set_file(it->path());
    if (!f || !f->manifest) continue;
    ++summary.complete;
    if (!newest || f->stem > *newest) newest = f->stem;
  }
  if (newest)
    summary.newest = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(stem_time(*newest).first));
  return summary;
}

void prune_snapshot_sets(const fs::path& dir, std::chrono::system_clock::time_point now, bool at_start) {
  if (dir.filename() == kCutoverBackupsDir) return;
  std::map<std::string, std::vector<SetFile>> sets;  // by stem, oldest first
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    if (auto f = parse_set_file(it->path())) sets[f->stem].push_back(std::move(*f));
  }
  std::vector<std::string> complete;  // newest first
  for (auto s = sets.rbegin(); s != sets.rend(); ++s)
    if (std::any_of(s->second.begin(), s->second.end(), [](const SetFile& f) { return f.manifest; }))
      complete.push_back(s->first);
  RemovedFiles removed;
  auto remove = [&](std::vector<SetFile>& files) {
    for (const auto& f : files) {
      struct stat st {};
      removed.add(f.path, ::lstat(f.path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0);
    }
    remove_set(files);
  };
  if (complete.empty()) {
    // Before the first snapshot of a run nothing is being written: a set
    // without its manifest is what a run that ended midway left.
    if (at_start)
      for (auto& [stem, files] : sets) remove(files);
    removed.log("app_lib::store_backup", "files of older store snapshots");
    return;
  }
  const long long cutoff =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - kKeptDailyDays * 86400LL;
  std::map<long long, std::string> newest_of_day;
  for (const auto& stem : complete) newest_of_day.try_emplace(stem_time(stem).second, stem);
  // The newest set of each of the most recent hours that have any: a store
  // restarted many times within an hour (each start takes a snapshot) keeps
  // one of them, not a row of near copies that push the older hours out.
  std::vector<std::string> keep;
  std::optional<long long> last_hour;
  for (const auto& stem : complete) {
    const long long t = stem_time(stem).first;
    const long long hour = t >= 0 ? t / 3600 : (t - 3599) / 3600;
    if (hour == last_hour) continue;
    last_hour = hour;
    if (keep.size() == kKeptRecentSets) break;
    keep.push_back(stem);
  }
  for (const auto& [day, stem] : newest_of_day)
    if (stem_time(stem).first >= cutoff) keep.push_back(stem);
  const std::string& newest = complete.front();
  for (auto& [stem, files] : sets) {
    if (std::find(keep.begin(), keep.end(), stem) != keep.end()) continue;
    bool is_complete = std::find(complete.begin(), complete.end(), stem) != complete.end();
    // An unfinished set newer than the newest complete one may still be
    // being written, unless no snapshot has begun yet.
    if (!is_complete && stem > newest && !at_start) continue;
    remove(files);
  }
  removed.log("app_lib::store_backup", "files of older store snapshots");
}

}  // namespace vpos
