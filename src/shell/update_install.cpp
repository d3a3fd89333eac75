/*
 * Unpacks an update package into a version folder of its own, checks what reached the disk, and
 * then moves symlinks so that the next start runs it. install_release drives this: it takes the
 * install lock, reads the ZIP and its release list, fills a staging folder, digests the files
 * again, renames the folder into place, and moves the links last. settle_install_at_start takes
 * the same lock, reads the marks an install or a fallback left, and sweeps the leftovers, while
 * mark_release_healthy ends a trial. These steps share state through names under the layout's
 * root, so the order of renames, flushes and removals decides what a killed run leaves behind.
 */
#include "shell/update_install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "common/app_configuration.hpp"
#include "common/canonical_json.hpp"
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/unique_fd.hpp"
#include "common/zip_handles.hpp"

namespace vpos::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestName = "release.json";
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kRetiredPrefix = ".retired-";

// Reads errno when it is called, so the failing system call must be the last thing that set it;
// swap_link restores errno for this reason.
Result<void> os_fail(const std::string& step) { return fail(step + ": " + std::strerror(errno)); }

// A new name or a rename is sure to survive a power loss only once its directory is flushed too.
// This is best effort: callers get no result.
void sync_dir(const fs::path& dir) {
  UniqueFd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd) ::fsync(fd.get());
}

// A version names a folder, so it is only the characters of version numbers.
bool plain_version(std::string_view v) {
  // The dot is an allowed character, so "." and ".." need their own tests. A slash is not allowed,
  // which keeps the name one folder deep, and neither is a space, which lets the fallback mark be
  // split at its first space.
  return !v.empty() && v.size() <= 64 && v != "." && v != ".." &&
         v.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-") ==
             std::string_view::npos;
}

// Walks the path part by part. "bin/vorthanepos" has two good parts; "/bin", "bin//x" and "bin/"
// each yield an empty part and fail, so an accepted path is relative and cannot climb out of the
// folder it is joined to.
bool plain_relative_path(std::string_view p) {
  if (p.empty() || p.size() > 200) return false;
  std::size_t start = 0;
  int depth = 0;
  while (true) {
    std::size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The increment counts the part being tested, so six parts pass and a seventh fails.
    if (part.empty() || part == "." || part == ".." || ++depth > 6 ||
        part.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ._-") !=
            std::string_view::npos)
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Good for one digest: hex() finalises the context, so no update or second hex() may follow on the
// same object.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string hex() {
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    return to_hex(std::span<const uint8_t>(out, len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Size and digest of a file as it is on disk now.
Result<std::pair<std::uint64_t, std::string>> digest_file(const fs::path& path, std::uint64_t limit) {
  // O_NOFOLLOW makes the open fail when the last component is a symlink, so a link standing in for
  // a listed file is an error rather than a digest of its target.
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (!fd) return fail("Read " + path.filename().string() + ": " + std::strerror(errno));
  Sha256 sha;
  std::uint64_t total = 0;
  std::string block(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Read " + path.filename().string() + ": " + std::strerror(errno));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Stops at the first block past the limit instead of reading an oversized file to its end.
    // With a limit of 100000, blocks of 65536 and 34464 bytes pass and one more byte fails. A
    // short file passes here, so callers must compare the returned size as well.
    if (total > limit) return fail("The file " + path.filename().string() + " is larger than its release lists");
    sha.update(block.data(), static_cast<std::size_t>(n));
  }
  return std::pair{total, sha.hex()};
}

// The path must not exist yet, because O_EXCL refuses to reuse one; callers write into a new
// staging folder or remove the old temporary first. A failure can leave a partial file, which the
// staging cleanup or the next start's sweep removes.
Result<void> write_new_file_synced(const fs::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (!fd) return os_fail("Create " + path.filename().string());
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than offered, so the loop moves on by what was taken.
    ssize_t w = ::write(fd.get(), p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return os_fail("Write " + path.filename().string());
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  // The mode given to open is cut by the process's umask, while fchmod sets it exactly. It comes
  // before fsync so that the flush covers the mode too.
  if (::fchmod(fd.get(), mode) != 0) return os_fail("Set the mode of " + path.filename().string());
  if (::fsync(fd.get()) != 0) return os_fail("Flush " + path.filename().string());
  return {};
}

// Points link at target by renaming a new symlink over it: readers see the
// old target or the new one, never none.
Result<void> swap_link(const fs::path& link, const std::string& target) {
  // The temporary lies beside the link because rename is atomic only within one file system. For
  // "current" the name is ".current.new", one of those settle_install_at_start clears.
  fs::path temp = link.parent_path() / ("." + link.filename().string() + ".new");
  std::error_code ec;
  // symlink fails on an existing name, so a temporary left by a killed run must go first.
  fs::remove(temp, ec);
  if (::symlink(target.c_str(), temp.c_str()) != 0) return os_fail("Link " + link.filename().string());
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    // The removal below may change errno, which os_fail still needs for the rename's error.
    int err = errno;
    fs::remove(temp, ec);
    errno = err;
    return os_fail("Switch " + link.filename().string());
  }
  sync_dir(link.parent_path());
  return {};
}

// Meant for one-line marks: a single read of at most 256 bytes, with trailing newlines and spaces
// cut. None means the file could not be opened or read; an empty file gives an empty string, which
// still counts as a mark that is present.
std::optional<std::string> read_small(const fs::path& path) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (!fd) return std::nullopt;
  char buf[256];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  std::string s(buf, static_cast<std::size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One entry, through libzip's reader with its checksum test; exactly
// `size` bytes or a failure.
Result<std::string> read_entry(zip_t* za, zip_int64_t index, std::uint64_t size) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return fail("The update package is damaged");
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return fail("The update package is damaged");
  // Compared before the reserve below, so the memory asked for is bounded by the size the caller
  // has already accepted.
  if (st.size != size) return fail("The update package does not match its release list");
  ZipEntryPtr file{zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0)};
  if (!file) return fail("The update package is damaged");
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  std::string block(1 << 16, '\0');
  // Reads on until libzip reports the end, even once all the expected bytes have arrived, because
  // the checksum is tested there and a mismatch comes back as a negative count.
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), block.data(), block.size());
    if (n < 0) return fail("The update package is damaged");
    if (n == 0) break;
    // The size checked above is only what the archive states, so the unpacked bytes are counted as
    // well: too many fail here, too few after the loop.
    if (out.size() + static_cast<std::uint64_t>(n) > size)
      return fail("The update package does not match its release list");
    out.append(block.data(), static_cast<std::size_t>(n));
  }
  if (out.size() != size) return fail("The update package does not match its release list");
  return out;
}

// Errors are dropped on purpose of the callers' flow: what stays under versions/ is tried again by
// the next start's sweep. Symlinks inside the tree are removed, not followed.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Held by an install for its whole run: another start of the program (its
// own sweep) must not take the new version folder for a leftover.
UniqueFd try_install_lock(const InstallLayout& layout) {
  UniqueFd fd{::open((layout.root / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
  // The lock belongs to this open descriptor and ends when it closes, even if the process is
  // killed, so the file left on disk never blocks by itself. An empty result means either that the
  // lock is held or that the file could not be opened.
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
  return fd;
}

}  // namespace

std::optional<InstallLayout> install_layout_of(const fs::path& exe) {
  std::error_code ec;
  // Resolving links first turns a start through R/current/bin into its real path.
  // R/versions/1.7.0/bin/vorthanepos then gives "bin", "1.7.0" and "versions" on the way up to R.
  fs::path real = fs::canonical(exe, ec);
  if (ec) return std::nullopt;
  fs::path bin = real.parent_path();
  fs::path version_dir = bin.parent_path();
  fs::path versions = version_dir.parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions") return std::nullopt;
  InstallLayout layout{versions.parent_path()};
  if (!fs::is_symlink(layout.current(), ec)) return std::nullopt;
  return layout;
}

std::optional<InstallLayout> running_install_layout() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return install_layout_of(self);
}

// Reads the link's own text and does not ask whether the folder exists. Only the relative form
// swap_link writes is accepted: "versions/1.7.0" gives "1.7.0", while an absolute target gives
// none.
std::optional<std::string> linked_version(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().string();
  if (target.parent_path() != "versions" || !plain_version(name)) return std::nullopt;
  return name;
}

Result<ReleaseManifest> parse_release_manifest(std::string_view text) {
  auto bad = [] { return fail("The update package's release list is invalid"); };
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the first member check.
  json v = json::parse(text, nullptr, false);
  // An equal count with every key in the set means that no member is missing and none is extra, so
  // the lookups after it find their keys.
  auto exactly = [](const json& o, std::set<std::string> keys) {
    if (!o.is_object() || o.size() != keys.size()) return false;
    for (auto& [k, _] : o.items())
      if (!keys.contains(k)) return false;
    return true;
  };
  if (!exactly(v, {"format", "product", "version", "target", "files"})) return bad();
  if (v["format"] != 1 || v["product"] != "vorthanepos" || !v["version"].is_string() || !v["target"].is_string() ||
      !v["files"].is_array() || v["files"].empty() || v["files"].size() > 64)
    return bad();
  ReleaseManifest m;
  m.version = v["version"].get<std::string>();
  m.target = v["target"].get<std::string>();
  if (!plain_version(m.version)) return bad();
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const json& f : v["files"]) {
    if (!exactly(f, {"path", "size", "mode", "sha256"}) || !f["path"].is_string() || !f["size"].is_number_unsigned() ||
        !f["mode"].is_string() || !f["sha256"].is_string())
      return bad();
    ReleaseFile rf;
    rf.path = f["path"].get<std::string>();
    rf.size = f["size"].get<std::uint64_t>();
    std::string mode = f["mode"].get<std::string>();
    rf.sha256 = f["sha256"].get<std::string>();
    // release.json may not list itself, since the installer writes it separately and counts it as
    // one entry beyond the list. The failed insert catches a path listed twice.
    if (!plain_relative_path(rf.path) || rf.path == kManifestName || !seen.insert(rf.path).second) return bad();
    if (mode != "0755" && mode != "0644") return bad();
    rf.executable = mode == "0755";
    if (rf.sha256.size() != 64 || rf.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) return bad();
    total += rf.size;
    // Both tests are needed: a size near 2^64 could wrap the sum to a small number, but the test
    // on the single size refuses it. Sizes within the limit cannot wrap, as the total is checked
    // after each file.
    if (rf.size > kMaxReleaseBytes || total > kMaxReleaseBytes) return bad();
    m.files.push_back(std::move(rf));
  }
  // A folder and a file of the same name cannot both be unpacked.
  for (const std::string& p : seen)
    for (std::size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1))
      if (seen.contains(p.substr(0, s))) return bad();
  if (!seen.contains("bin/vorthanepos")) return bad();
  return m;
}

Result<void> verify_installed_release(const InstallLayout& layout, std::string_view version) {
  fs::path dir = layout.versions() / std::string(version);
  // Run on the spot so that each read failure can return early; a missing, unreadable or oversized
  // list all end in the same message below.
  auto text = [&]() -> std::optional<std::string> {
    UniqueFd fd{::open((dir / kManifestName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (!fd) return std::nullopt;
    std::string s, block(1 << 16, '\0');
    for (;;) {
      ssize_t n = ::read(fd.get(), block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) return s;
      s.append(block.data(), static_cast<std::size_t>(n));
      // The shift binds tighter than the comparison, so the limit is 1048576 bytes, the same as
      // install_release applies to the list in a package.
      if (s.size() > 1 << 20) return std::nullopt;
    }
  }();
  if (!text) return fail("Version " + std::string(version) + " has no release list");
  auto manifest = parse_release_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());
  // The folder name and the list inside must agree, or a whole release under the wrong name would
  // pass the digests.
  if (manifest->version != version) return fail("Version " + std::string(version) + " holds another release");
  for (const ReleaseFile& f : manifest->files) {
    auto digest = digest_file(dir / f.path, f.size);
    if (!digest) return std::unexpected(digest.error());
    if (digest->first != f.size || digest->second != f.sha256)
      return fail("The file " + f.path + " of version " + std::string(version) + " does not match its release");
  }
  return {};
}

Result<void> install_release(const InstallLayout& layout, std::string_view package, std::string_view version) {
  if (!plain_version(version)) return fail("Invalid update version");
  if (package.size() > kMaxReleaseBytes) return fail("The update package is larger than allowed");
  const UniqueFd lock = try_install_lock(layout);
  if (!lock) return fail("Another update is being installed");

  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from package, which must stay
  // valid until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return fail("The update package is damaged");
  }
  ZipArchivePtr archive{zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error)};
  zip_error_fini(&error);
  if (!archive) {
    // A successful open hands the source to the archive; after a failed one it still belongs to
    // this function.
    zip_source_free(source);
    return fail("The update package is damaged");
  }
  zip_int64_t manifest_index = zip_name_locate(archive.get(), kManifestName, ZIP_FL_ENC_RAW);
  if (manifest_index < 0) return fail("The update package has no release list");
  zip_stat_t st;
  zip_stat_init(&st);
  // The list's size is bounded before read_entry reserves memory for it, since no manifest vouches
  // for the manifest itself.
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(manifest_index), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE) || st.size > (1 << 20))
    return fail("The update package's release list is invalid");
  auto manifest_text = read_entry(archive.get(), manifest_index, st.size);
  if (!manifest_text) return std::unexpected(manifest_text.error());
  auto manifest = parse_release_manifest(*manifest_text);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->version != version) return fail("The update package is not version " + std::string(version));
  if (manifest->target != build_target()) return fail("The update package is for another kind of PC");
  // Exactly the listed files, so nothing unlisted lands beside the program.
  if (zip_get_num_entries(archive.get(), 0) != static_cast<zip_int64_t>(manifest->files.size() + 1))
    return fail("The update package does not match its release list");

  std::error_code ec;
  fs::create_directories(layout.versions(), ec);
  if (ec) return fail("Create the versions folder: " + ec.message());
  // Staging lies inside versions/ so that moving it to its final name is one rename on the same
  // file system.
  const fs::path staging =
      layout.versions() / (std::string(kStagingPrefix) + std::string(version) + "-" + new_record_id());
  if (::mkdir(staging.c_str(), 0755) != 0) return os_fail("Create the staging folder");
  // Removes the staging folder on every return until its path is cleared after the rename.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      if (!path.empty()) remove_tree(path);
    }
  } cleanup{staging};

  std::set<fs::path> dirs{staging};
  for (const ReleaseFile& f : manifest->files) {
    zip_int64_t index = zip_name_locate(archive.get(), f.path.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return fail("The update package lacks " + f.path);
    auto bytes = read_entry(archive.get(), index, f.size);
    if (!bytes) return std::unexpected(bytes.error());
    fs::path target = staging / f.path;
    // Collects each folder between the file and staging for the flush below: "a/b/c" adds a/b and
    // a. The walk ends because plain_relative_path keeps every target under staging.
    for (fs::path d = target.parent_path(); d != staging; d = d.parent_path()) dirs.insert(d);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("Create " + target.parent_path().filename().string() + ": " + ec.message());
    if (auto w = write_new_file_synced(target, *bytes, f.executable ? 0755 : 0644); !w) return w;
  }
  if (auto w = write_new_file_synced(staging / kManifestName, *manifest_text, 0644); !w) return w;
  // Flushed after all the files exist, so their names are on disk before the folder takes its
  // final name.
  for (const fs::path& d : dirs) sync_dir(d);

  // What is on disk now, not what was in memory, is what starts next.
  for (const ReleaseFile& f : manifest->files) {
    auto digest = digest_file(staging / f.path, f.size);
    if (!digest) return std::unexpected(digest.error());
    if (digest->first != f.size || digest->second != f.sha256)
      return fail("The file " + f.path + " does not match the update package's release list");
  }

  const std::optional<std::string> current = linked_version(layout.current());
  if (!current) return fail("This installation names no current version");
  // Without this stop, the steps below would set aside and delete the very folder `current` points
  // to.
  if (*current == version) return fail("Version " + std::string(version) + " is already installed");
  const fs::path final_dir = layout.versions() / std::string(version);
  if (fs::exists(fs::symlink_status(final_dir, ec))) {
    // An earlier install of this version that never became current; the
    // previous version is never this one (it is older than the running one).
    if (linked_version(layout.previous()) == std::string(version))
      return fail("Version " + std::string(version) + " is the previous version");
    // Renamed before it is deleted, so a kill during the deletion leaves a retired folder for the
    // sweep and not half a release under the version's name.
    fs::path retired = layout.versions() / (std::string(kRetiredPrefix) + std::string(version) + "-" + new_record_id());
    if (::rename(final_dir.c_str(), retired.c_str()) != 0) return os_fail("Set aside the earlier copy");
    remove_tree(retired);
  }
  if (::rename(staging.c_str(), final_dir.c_str()) != 0) return os_fail("Place the new version");
  cleanup.path.clear();
  // The folder's new name must be on disk before any link may point to it.
  sync_dir(layout.versions());

  // Moved before `current`, so the version to fall back to is already named when the new one first
  // starts. Until the switch both links name the same version.
  if (auto r = swap_link(layout.previous(), "versions/" + *current); !r) return r;

  const fs::path trial_temp = layout.root / ".trial.new";
  fs::remove(trial_temp, ec);
  if (auto w = write_new_file_synced(trial_temp, std::string(version) + "\n", 0644); !w) return w;
  if (::rename(trial_temp.c_str(), layout.trial().c_str()) != 0) return os_fail("Mark the trial");
  // A leftover from an earlier trial would make the launcher fall back on the new version's first
  // start.
  fs::remove(layout.trial_started(), ec);
  sync_dir(layout.root);

  // The switch comes last. A kill just before it leaves a trial mark for a version that is not
  // current, which the next start clears; switching first could start the new version with no
  // trial and so no fallback.
  if (auto r = swap_link(layout.current(), "versions/" + std::string(version)); !r) return r;
  return {};
}

InstallStartState settle_install_at_start(const InstallLayout& layout, std::string_view running_version) {
  InstallStartState state;
  std::error_code ec;
  // An install in progress (another run of the program) leaves its files
  // to it; this start sweeps nothing.
  const UniqueFd lock = try_install_lock(layout);
  if (!lock) return state;
  for (const char* temp : {".current.new", ".previous.new", ".trial.new", ".rolled-back.new"})
    fs::remove(layout.root / temp, ec);

  const std::optional<std::string> current = linked_version(layout.current());
  const std::optional<std::string> previous = linked_version(layout.previous());

  std::optional<std::string> trial = read_small(layout.trial());
  // All three must agree. If the launcher fell back from 1.7.0 to 1.6.0, a trial mark still saying
  // 1.7.0 does not match the running 1.6.0 and is cleared below. On a real trial both marks stay
  // until mark_release_healthy.
  if (trial && *trial == running_version && current == std::string(running_version)) {
    state.on_trial = true;
  } else if (trial || fs::exists(layout.trial_started(), ec)) {
    // A mark for a switch that never happened, or for a version given up.
    fs::remove(layout.trial(), ec);
    fs::remove(layout.trial_started(), ec);
    sync_dir(layout.root);
  }

  if (auto back = read_small(layout.rolled_back())) {
    std::size_t space = back->find(' ');
    // "1.7.0 1.6.0" splits into from 1.7.0 and to 1.6.0, and is reported only when 1.6.0 is
    // running. The mark is removed either way, so a fallback is not announced again at later
    // starts.
    if (space != std::string::npos && back->substr(space + 1) == running_version)
      state.rolled_back = std::pair{back->substr(0, space), back->substr(space + 1)};
    fs::remove(layout.rolled_back(), ec);
  }

  // Version folders nothing names: staging left by a killed install, an
  // unpacked version never switched to, versions older than the previous.
  for (const auto& entry : fs::directory_iterator(layout.versions(), ec)) {
    std::string name = entry.path().filename().string();
    // An empty optional equals no name, so an unreadable link protects nothing; the running
    // version is tested by itself and is kept even then.
    if (name == running_version || name == current || name == previous) continue;
    remove_tree(entry.path());
  }
  return state;
}

Result<void> mark_release_healthy(const InstallLayout& layout) {
  std::error_code ec;
  // This mark goes first: a kill between the two removals leaves the version on trial for another
  // start, whereas the other order could leave the mark the launcher takes as a reason to fall
  // back.
  fs::remove(layout.trial_started(), ec);
  // remove returns false without an error when the file is absent, so a call with no trial pending
  // succeeds.
  if (!fs::remove(layout.trial(), ec) && ec) return fail("Clear the trial: " + ec.message());
  sync_dir(layout.root);
  return {};
}

}  // namespace vpos::shell
