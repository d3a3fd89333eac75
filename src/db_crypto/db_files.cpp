/*
 * Manages the files of one database directory: the plaintext runtime database, its encrypted
 * image, the marker that names the image by its SHA-256, and older encrypted copies. New content
 * goes to a temporary file beside its target and takes the real name only once it is complete, so
 * a failed write leaves the previous file in place. Encrypting the runtime database ends in
 * install_encrypted_database, which swaps image and marker together; read_encrypted_database goes
 * the other way. Rotation and preservation add copies, pruning thins them out, and the sweeps
 * remove leftovers that they recognise by file name alone.
 */
#include "db_crypto/db_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/durable_write.hpp"
#include "common/unique_fd.hpp"
#include "db_crypto/retired_file.hpp"

namespace vpos {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// lstat does not follow links, so a dangling symbolic link counts as existing. Any failure, not
// just a missing file, reads as absent.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

uint64_t size_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

constexpr std::string_view kImageCopyName = "pos.db.enc.bak";

// "pos.db.enc.bak" is copy 0; "pos.db.enc.bak." + digits is the copy of that number.
std::optional<uint64_t> image_copy_number(std::string_view name) {
  if (!name.starts_with(kImageCopyName)) return std::nullopt;
  name.remove_prefix(kImageCopyName.size());
  if (name.empty()) return uint64_t(0);
  if (name.front() != '.') return std::nullopt;
  name.remove_prefix(1);
  // Nineteen digits are at most 9999999999999999999, which is below 2^64, so stoull cannot
  // overflow. "pos.db.enc.bak.7" gives 7, while "pos.db.enc.bak." and "pos.db.enc.bak.x" give
  // nothing.
  if (name.empty() || name.size() > 19 || name.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoull(std::string(name));
}

fs::path image_copy_path(const fs::path& dir, uint64_t number) {
  std::string name(kImageCopyName);
  if (number) name += "." + std::to_string(number);
  return dir / name;
}

struct ImageCopy {
  uint64_t number;
  fs::path path;
};

// The copies of earlier images in dir, oldest (lowest number) first; none
// when the directory cannot be listed.
std::vector<ImageCopy> list_image_copies(const fs::path& dir) {
  std::vector<ImageCopy> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // An error part-way ends the walk and keeps the copies found so far.
  for (; !ec && it != end; it.increment(ec))
    if (auto n = image_copy_number(it->path().filename().string())) out.push_back({*n, it->path()});
  // Sorted by number, not by name: as text, ".10" would come before ".9".
  std::sort(out.begin(), out.end(), [](const ImageCopy& a, const ImageCopy& b) { return a.number < b.number; });
  return out;
}

constexpr std::string_view kRecoverySetPrefix = "pos.db.recovery-";

// The id of a recovery set member ("pos.db.recovery-" + 36 + "", "-wal" or
// "-shm" + ".enc").
std::optional<std::string> recovery_set_id(std::string_view name) {
  if (!name.starts_with(kRecoverySetPrefix) || !name.ends_with(".enc")) return std::nullopt;
  name.remove_prefix(kRecoverySetPrefix.size());
  name.remove_suffix(4);
  // Also guards the substr(36) below, which throws when the name is shorter. With "-wal.enc" at
  // the end, 40 characters remain here: the id and the suffix "-wal".
  if (name.size() < 36) return std::nullopt;
  std::string_view id = name.substr(0, 36), suffix = name.substr(36);
  if (id.find_first_not_of("0123456789abcdef-") != std::string_view::npos) return std::nullopt;
  if (!suffix.empty() && suffix != "-wal" && suffix != "-shm") return std::nullopt;
  return std::string(id);
}

// Whether every file opens under the key: an intact encrypted file of this PC.
bool all_open(const EncryptionKey& key, const std::vector<fs::path>& files) {
  // Each check decrypts the whole file, so its cost grows with the size of the database.
  for (const auto& f : files)
    if (!decrypt_file_into(f, key.secret, discard_plaintext(), "Read preserved copy", false)) return false;
  // An empty group counts as not opening, which keeps pruning away from it.
  return !files.empty();
}

// Keeps the newest `keep` of items (newest first, each one copy's files),
// the newest one that opens, and every one that does not open; removes the
// rest. Returns what was removed.
RemovedFiles prune_newest_first(const EncryptionKey& key, const std::vector<std::vector<fs::path>>& items,
                                size_t keep) {
  RemovedFiles removed;
  // With no more than keep items nothing can be removed, so no file is decrypted at all.
  if (items.size() <= keep) return removed;
  // Starts past the end: if no item opens, the removal loop below has nothing to visit and
  // everything stays.
  size_t newest_good = items.size();
  for (size_t i = 0; i < items.size(); ++i)
    if (all_open(key, items[i])) {
      newest_good = i;
      break;
    }
  // Before the newest good one, none opened: all of them stay.
  for (size_t i = std::max(keep, newest_good + 1); i < items.size(); ++i) {
    // Checked again one by one, because an item older than the good one may still fail to open,
    // and such an item is kept.
    if (!all_open(key, items[i])) continue;
    for (const auto& f : items[i]) {
      // Read before the unlink, since the size cannot be looked up by name afterwards.
      uint64_t size = size_nofollow(f);
      if (::unlink(f.c_str()) == 0) removed.add(f, size);
      else if (errno != ENOENT)
        logger("app_lib::db_crypto")->error("Could not remove an older preserved copy: {}", errno_text(errno));
    }
  }
  return removed;
}

}  // namespace

std::string recovery_fingerprint_of(const std::optional<Digest>& image) {
  std::string out(kMarkerHeader);
  out += image ? to_hex(*image) : "none";
  return out;
}

Result<std::string> runtime_recovery_fingerprint(const fs::path& dir) {
  fs::path enc = dir / kEncFile;
  struct stat st {};
  // Only a missing image yields the "none" fingerprint. Any other stat failure goes on to the
  // hash, whose error is returned, so an unreadable image is not recorded as absent.
  if (::stat(enc.c_str(), &st) != 0 && errno == ENOENT) return recovery_fingerprint_of(std::nullopt);
  auto md = sha256_file(enc);
  if (!md) return wrap("Read snapshot identity", md.error());
  return recovery_fingerprint_of(*md);
}

Result<> write_recovery_marker(const fs::path& dir) {
  VPOS_TRY_ASSIGN(auto fp, runtime_recovery_fingerprint(dir));
  Bytes b(fp.begin(), fp.end());
  return write_file_durably(dir / kMarkerFile, b);
}

// Does not read the image, unlike write_recovery_marker: the caller must pass the digest of the
// image the marker is to name.
Result<> write_recovery_marker_for(const fs::path& dir, const Digest& image) {
  std::string fp = recovery_fingerprint_of(image);
  return write_file_durably(dir / kMarkerFile, Bytes(fp.begin(), fp.end()));
}

// The image must be written and finished, and digest must be the SHA-256 of its bytes; neither is
// checked here.
Result<> install_encrypted_database(const fs::path& dir, TemporaryFile& image, const Digest& digest) {
  // The marker is computed from the bytes about to become pos.db.enc and
  // both files are staged first, so the moment in which a crash leaves an
  // image the marker does not name shrinks to the gap between two renames.
  std::string fp = recovery_fingerprint_of(digest);
  const fs::path E = dir / kEncFile, M = dir / kMarkerFile;
  VPOS_TRY_ASSIGN(auto marker, TemporaryFile::create(M));
  if (auto r = marker.write(std::span(reinterpret_cast<const uint8_t*>(fp.data()), fp.size())); !r) return r;
  if (auto r = marker.finish(); !r) return r;
  // The image it replaces is freed after the rename, off this thread.
  UniqueFd old(::open(E.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (::rename(image.path().c_str(), E.c_str()) != 0) return fail("Replace encrypted database: " + errno_text(errno));
  close_in_background(std::move(old));
  image.release();
  if (::rename(marker.path().c_str(), M.c_str()) != 0) return fail("Replace encrypted database: " + errno_text(errno));
  marker.release();
  // Makes both renames durable. An error from here comes after the swap: the new image and marker
  // are already in place.
  return sync_directory(dir);
}

// Stages an image held in memory, hashes the same bytes and hands both to the overload above,
// which does the swap.
Result<> install_encrypted_database(const fs::path& dir, const Bytes& image) {
  VPOS_TRY_ASSIGN(auto tmp, TemporaryFile::create(dir / kEncFile));
  if (auto r = tmp.write(image); !r) return r;
  if (auto r = tmp.finish(); !r) return r;
  Digest md{};
  unsigned int n = 0;
  EVP_Digest(image.data(), image.size(), md.data(), &n, EVP_sha256(), nullptr);
  return install_encrypted_database(dir, tmp, md);
}

// Reads the main database file only. Changes still in the write-ahead log do not reach the image,
// so they have to be checkpointed first. Without a runtime database it succeeds and leaves the
// existing image alone.
Result<> encrypt_runtime_database(const EncryptionKey& key, const fs::path& dir) {
  fs::path db = dir / kDbFile;
  if (!exists_nofollow(db)) return {};
  VPOS_TRY_ASSIGN(auto tmp, TemporaryFile::create(dir / kEncFile));
  VPOS_TRY_ASSIGN(auto digest, encrypt_file_into(db, key.secret, tmp, "Read restore candidate"));
  if (auto r = tmp.finish(); !r) return r;
  return install_encrypted_database(dir, tmp, digest);
}

// A missing image is a success that creates no database, so callers that need one must check for
// it themselves.
Result<> read_encrypted_database(const EncryptionKey& key, const fs::path& dir) {
  fs::path enc = dir / kEncFile;
  if (!exists_nofollow(enc)) return {};
  VPOS_TRY_ASSIGN(auto tmp, TemporaryFile::create(dir / kDbFile));
  // Decrypts into the temporary file; when the tag does not verify, the call returns here and the
  // current runtime database is untouched.
  VPOS_TRY(decrypt_file_into(enc, key.secret, plaintext_into(tmp), "Read enc"));
  if (auto r = tmp.finish(); !r) return r;
  return tmp.replace(dir / kDbFile);
}

bool newest_image_copy_is_current(const fs::path& dir) {
  fs::path enc = dir / kEncFile;
  auto copies = list_image_copies(dir);
  if (copies.empty() || !exists_nofollow(enc)) return false;
  auto same = same_file_bytes(enc, copies.back().path);
  // A comparison that fails counts as not current.
  return same && *same;
}

Result<std::optional<fs::path>> rotate_encrypted_database(const fs::path& dir, bool* wrote) {
  if (wrote) *wrote = false;
  fs::path enc = dir / kEncFile;
  if (!exists_nofollow(enc)) return std::optional<fs::path>{};
  auto copies = list_image_copies(dir);
  // An image equal to the newest copy is not copied again: that copy's path is returned and *wrote
  // stays false. If the comparison itself fails, a new copy is made.
  if (!copies.empty())
    if (auto same = same_file_bytes(enc, copies.back().path); same && *same)
      return std::optional<fs::path>{copies.back().path};
  // Counts on from the highest number and leaves gaps unfilled, so the highest stays the newest:
  // after copies 0, 3 and 4 comes 5.
  uint64_t number = copies.empty() ? 0 : copies.back().number + 1;
  // The listing may have stopped early, so the number is raised until the name is free.
  fs::path name = image_copy_path(dir, number);
  while (exists_nofollow(name)) name = image_copy_path(dir, ++number);
  VPOS_TRY_ASSIGN(auto tmp, TemporaryFile::create(name));
  VPOS_TRY(copy_file_into(enc, tmp, "Read enc for backup"));
  VPOS_TRY(tmp.finish());
  VPOS_TRY(tmp.place_new(name));
  // Set only once the copy has its final name; an error on the way leaves it false.
  if (wrote) *wrote = true;
  return std::optional<fs::path>{name};
}

namespace {

// Removes the named runtime files that exist; true when any was removed.
Result<bool> remove_files(const fs::path& dir, std::initializer_list<const char*> names) {
  bool removed = false;
  for (const char* name : names) {
    fs::path p = dir / name;
    if (::unlink(p.c_str()) != 0) {
      // A file that is already gone is no error. Any other failure stops at once, with the names
      // before it already removed.
      if (errno == ENOENT) continue;
      return fail(std::string("Remove runtime database file ") + name + ": " + errno_text(errno));
    }
    removed = true;
  }
  return removed;
}

}  // namespace

Result<> replace_runtime_database(const fs::path& dir, TemporaryFile& fresh) {
  // The old write-ahead log must go before the new file takes the name, or SQLite could apply its
  // pages to a database they do not belong to.
  VPOS_TRY(remove_files(dir, {kWalFile, kShmFile}));
  const fs::path db = dir / kDbFile;
  // Held across the rename, so that the old file's blocks are freed after
  // it, not while the caller holds the database lock.
  UniqueFd old(::open(db.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  auto replaced = fresh.replace(db);
  if (replaced) close_in_background(std::move(old));
  return replaced;
}

Result<> remove_runtime_database(const fs::path& dir) {
  // The database comes last in the list, so a failure part-way does not leave a log behind without
  // its database.
  VPOS_TRY_ASSIGN(auto removed, remove_files(dir, {kWalFile, kShmFile, kDbFile}));
  // Make the removal durable too, so a power cut cannot bring back a
  // plaintext that the marker no longer names.
  if (removed) return sync_directory(dir);
  return {};
}

Result<> preserve_encrypted_copies(const EncryptionKey& key, const fs::path& dir, std::vector<fs::path>* written) {
  // One id is shared by the database, its log and its shared-memory file; recovery_set_id later
  // uses it to put them back into one set.
  std::string id = new_record_id();
  struct Part {
    const char* file;
    const char* suffix;
  };
  for (Part p : {Part{kDbFile, ""}, Part{kWalFile, "-wal"}, Part{kShmFile, "-shm"}}) {
    fs::path src = dir / p.file;
    if (!exists_nofollow(src)) continue;
    fs::path target = dir / ("pos.db.recovery-" + id + p.suffix + ".enc");
    if (exists_nofollow(target)) return fail("Destination already exists: " + target.string());
    VPOS_TRY_ASSIGN(auto tmp, TemporaryFile::create(target));
    if (auto r = encrypt_file_into(src, key.secret, tmp, "Read restore candidate"); !r)
      return std::unexpected(r.error());
    if (auto r = tmp.finish(); !r) return r;
    if (auto r = tmp.place_new(target); !r) return r;
    // Filled as each file gets its name, so after a failure part-way the caller still knows which
    // files of the set exist.
    if (written) written->push_back(target);
  }
  return {};
}

bool is_database_temporary(std::string_view name) {
  // Matches siblings of all names that begin with pos.db, the encrypted image included:
  // ".pos.db.enc.tmp-12-34" is one, "pos.db.enc" is not.
  return name.starts_with(".pos.db") && name.find(".tmp-") != std::string_view::npos;
}

// Goes by name alone and cannot tell an abandoned file from one being written, so it must not run
// alongside a database write in the same directory.
void remove_temporary_databases(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  RemovedFiles removed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_database_temporary(name)) continue;
    uint64_t size = size_nofollow(it->path());
    if (::unlink(it->path().c_str()) == 0) removed.add(it->path(), size);
    else if (errno != ENOENT)
      logger("app_lib::db_crypto")->error("Could not remove a temporary decrypted database: {}", errno_text(errno));
  }
  removed.log("app_lib::db_crypto", "temporary files of interrupted database writes");
}

void prune_preserved_copies(const EncryptionKey& key, const fs::path& dir) {
  std::vector<std::vector<fs::path>> images;
  auto copies = list_image_copies(dir);
  // The list is oldest first and pruning wants newest first, so it is walked backwards; each image
  // copy is an item of one file.
  for (auto c = copies.rbegin(); c != copies.rend(); ++c) images.push_back({c->path});
  RemovedFiles removed_images = prune_newest_first(key, images, kKeptImageCopies);

  // The order is that of the ids as text, so "newest" holds only as long as ids made later also
  // sort higher.
  std::map<std::string, std::vector<fs::path>, std::greater<>> sets;  // newest id first
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (auto id = recovery_set_id(it->path().filename().string())) sets[*id].push_back(it->path());
  std::vector<std::vector<fs::path>> set_items;
  for (auto& [id, files] : sets) {
    std::sort(files.begin(), files.end());
    // A set is judged as a whole: if one of its files does not open, none of them is removed.
    set_items.push_back(std::move(files));
  }
  RemovedFiles removed_sets = prune_newest_first(key, set_items, kKeptRecoverySets);

  // Synced once for both groups. A failure is ignored: a removed copy that reappears after a power
  // cut can be pruned on a later run.
  if (!removed_images.names.empty() || !removed_sets.names.empty()) (void)sync_directory(dir);
  removed_images.log("app_lib::db_crypto", "older encrypted copies of the database");
  removed_sets.log("app_lib::db_crypto", "files of older recovery sets");
}

fs::path new_portable_snapshot_path(const fs::path& dir) {
  return dir / (std::string(kPortableSnapshotPrefix) + new_record_id() + ".tmp");
}

bool is_portable_snapshot_temp(std::string_view name) {
  // A temporary sibling ("." + name + ".tmp-" + pid + "-" + nanos) stands
  // for the file it was to become.
  if (name.starts_with('.')) {
    name.remove_prefix(1);
    // Cuts at the last ".tmp-", so ".cloud-backup-X.enc.tmp-12-34" is judged as
    // "cloud-backup-X.enc" and matches.
    if (auto at = name.rfind(".tmp-"); at != std::string_view::npos) name = name.substr(0, at);
  }
  if (name.starts_with(kPortableSnapshotPrefix) || name.starts_with(kRestorePlainPrefix) ||
      name.starts_with(kRestoreEncryptedPrefix))
    return true;
  // Cloud transfer files: "cloud-backup-" / "cloud-restore-" + UUID v7 + ".enc".
  return (name.starts_with("cloud-backup-") || name.starts_with("cloud-restore-")) && name.ends_with(".enc");
}

int sweep_portable_snapshots(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // An unreadable directory gives 0, the same as one with nothing to remove.
  if (ec) return 0;
  int removed = 0;
  RemovedFiles listed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_portable_snapshot_temp(it->path().filename().string())) continue;
    uint64_t size = size_nofollow(it->path());
    // A file that vanished in the meantime counts as removed, since it is gone either way; only
    // other failures are logged and left out of the count.
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      logger("app_lib::db_crypto")->error("Could not remove stale plaintext backup snapshot: {}", errno_text(errno));
    } else {
      ++removed;
      listed.add(it->path(), size);
    }
  }
  listed.log("app_lib::db_crypto", "copies left by interrupted backups and restores");
  return removed;
}

}  // namespace vpos
