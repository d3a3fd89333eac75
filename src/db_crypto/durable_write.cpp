/*
 * Reads whole files and writes new ones so that the target name appears only once its bytes are on
 * disk. Both public writers go through write_file_atomic, which leaves a synced temporary beside
 * the target, then give it the final name and sync the directory. They differ in that last step:
 * one replaces whatever is there, the other refuses an existing name. When a step before the
 * renaming succeeds fails, the temporary is unlinked.
 */
#include "db_crypto/durable_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "common/utf8.hpp"

namespace vpos {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// A bare name such as "pos.db" has an empty parent, which open would reject, so the current
// directory stands in.
std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto d = p.parent_path();
  return d.empty() ? std::filesystem::path(".") : d;
}

}  // namespace

Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::vector<uint8_t> out;
  struct stat st{};
  // The size is only a hint for the allocation: the loop reads until end of file, so a file that
  // grows meanwhile is still taken in.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(errno_text(e));
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return out;
}

Result<> sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("Sync directory: " + errno_text(errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail("Sync directory: " + errno_text(e));
  return {};
}

Result<std::filesystem::path> temporary_sibling(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !valid_utf8(name))
    return fail("Backup path must include a filename");
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would put a second "-" in the name.
  if (nanos < 0) nanos = 0;
  // For pos.db.enc, pid 42 and nanos 7 this gives ".pos.db.enc.tmp-42-7". It stays in the target's
  // directory because rename cannot cross file systems.
  std::string tmp = "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
  return target.parent_path() / tmp;
}

Result<std::filesystem::path> write_file_atomic(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
  auto tmp = temporary_sibling(target);
  if (!tmp) return std::unexpected(tmp.error());
  // Private from the first byte: these files hold plaintext databases too.
  int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Create temporary backup: " + errno_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp->c_str());
      return fail("Write temporary backup: " + errno_text(e));
    }
    // A write may take fewer bytes than asked: with 60 of 100 taken, the next round offers the 40
    // from offset 60.
    done += size_t(w);
  }
  // Must come before any rename, or a power loss could leave the final name on incomplete data.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp->c_str());
    return fail("Write temporary backup: " + errno_text(e));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return fail("Write temporary backup: " + errno_text(e));
  }
  // The caller now owns the temporary and has to rename or unlink it.
  return *tmp;
}

Result<> write_file_durably(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
  auto tmp = write_file_atomic(target, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return fail("Replace encrypted database: " + errno_text(e));
  }
  // The new content already has the name here, so an error from this sync does not mean the old
  // file is still in place.
  return sync_directory(parent_or_dot(target));
}

Result<> write_new_file(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
  std::string exists = "Destination already exists: " + target.string();
  struct stat st{};
  // lstat does not follow links, so even a dangling symlink counts as existing.
  if (::lstat(target.c_str(), &st) == 0) return fail(exists);
  auto tmp = write_file_atomic(target, bytes);
  if (!tmp) return std::unexpected(tmp.error());
  // The kernel refuses an existing target atomically, so a file created by
  // anyone after the check above is never replaced.
  if (::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
      // File systems without RENAME_NOREPLACE: link(2) also refuses an
      // existing name atomically; then drop the temporary name.
      if (::link(tmp->c_str(), target.c_str()) == 0) {
        ::unlink(tmp->c_str());
        return sync_directory(parent_or_dot(target));
      }
      // The cause from link replaces the one from renameat2, so a name taken meanwhile gives the
      // same "already exists" text on either route.
      e = errno;
    }
    ::unlink(tmp->c_str());
    if (e == EEXIST) return fail(exists);
    return fail("Finalize backup: " + errno_text(e));
  }
  return sync_directory(parent_or_dot(target));
}

}  // namespace vpos
