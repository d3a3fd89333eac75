#include "common/durable_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace vpos {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto d = p.parent_path();
  return d.empty() ? std::filesystem::path(".") : d;
}

// Renames a finished temporary onto target, refusing an existing target even
// one created by someone else after any earlier check; the temporary is gone
// afterwards either way.
Result<> place_temporary(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  std::string exists = "Destination already exists: " + target.string();
  // The kernel refuses an existing target atomically, so a file created by
  // anyone after a check is never replaced.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
      // File systems without RENAME_NOREPLACE: link(2) also refuses an
      // existing name atomically; then drop the temporary name.
      if (::link(tmp.c_str(), target.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return sync_directory(parent_or_dot(target));
      }
      e = errno;
    }
    ::unlink(tmp.c_str());
    if (e == EEXIST) return fail(exists);
    return fail("Finalize backup: " + errno_text(e));
  }
  return sync_directory(parent_or_dot(target));
}

}  // namespace

Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::vector<uint8_t> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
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

bool path_present(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<std::string> read_text_file(const std::filesystem::path& p) {
  VPOS_TRY_ASSIGN(auto bytes, read_whole_file(p));
  std::string text(bytes.begin(), bytes.end());
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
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
  if (nanos < 0) nanos = 0;
  std::string tmp = "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
  return target.parent_path() / tmp;
}

Result<TemporaryFile> TemporaryFile::open_new(const std::filesystem::path& target, bool held) {
  for (int attempt = 0;; ++attempt) {
    VPOS_TRY_ASSIGN(auto tmp, temporary_sibling(target));
    // Private from the first byte: these files hold plaintext databases too.
    // A held file is opened for reading too: a write lock needs no more, but
    // some network file systems lock only what can be read.
    int fd = ::open(tmp.c_str(), (held ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("Create temporary backup: " + errno_text(errno));
    TemporaryFile file(std::move(tmp), fd);
    if (!held) return file;
    file.held_ = true;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int rc;
    while ((rc = ::fcntl(fd, F_OFD_SETLKW, &lock)) != 0 && errno == EINTR) {
    }
    // Without locks on this file system a sweep can never take the file
    // either; the write goes on unprotected and unswept.
    if (rc != 0) return file;
    // A sweep may have taken the lock in the instant between the creation
    // and this lock, and removed the new file as abandoned: then again.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return file;
    file.owned_ = false;
    if (attempt == 2) return fail("Create temporary backup: " + errno_text(ENOENT));
  }
}

Result<TemporaryFile> TemporaryFile::create(const std::filesystem::path& target) { return open_new(target, false); }

Result<TemporaryFile> TemporaryFile::create_held(const std::filesystem::path& target) { return open_new(target, true); }

TemporaryFile::TemporaryFile(TemporaryFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(o.fd_),
      owned_(o.owned_),
      held_(o.held_),
      finished_(o.finished_),
      write_label_(std::move(o.write_label_)),
      written_(o.written_),
      flushed_(o.flushed_) {
  o.fd_ = -1;
  o.owned_ = false;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    owned_ = o.owned_;
    held_ = o.held_;
    finished_ = o.finished_;
    write_label_ = std::move(o.write_label_);
    written_ = o.written_;
    flushed_ = o.flushed_;
    o.fd_ = -1;
    o.owned_ = false;
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

void TemporaryFile::discard() {
  // Removed before it is closed: a held file's lock keeps sweeps off it
  // until its name is gone.
  if (owned_ && !path_.empty()) ::unlink(path_.c_str());
  owned_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TemporaryFile::close_held() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<> TemporaryFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0 || finished_) return fail(write_label_ + ": " + errno_text(EBADF));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(write_label_ + ": " + errno_text(errno));
    done += size_t(w);
  }
  // Large files are handed to the device as they are written, so finish()
  // waits for the last stretch only, not for the whole file.
  written_ += bytes.size();
  if (written_ - flushed_ >= kFlushStretch) {
    (void)::sync_file_range(fd_, off_t(flushed_), off_t(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  return {};
}

Result<> TemporaryFile::truncate() {
  if (fd_ < 0 || finished_ || ::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
    return fail(write_label_ + ": " + errno_text(fd_ < 0 || finished_ ? EBADF : errno));
  written_ = flushed_ = 0;
  return {};
}

Result<> TemporaryFile::finish() {
  if (fd_ < 0 || finished_) return fail(write_label_ + ": " + errno_text(EBADF));
  int rc = ::fsync(fd_);
  int e = errno;
  if (held_) {
    // Still held until it has its name.
    finished_ = true;
    if (rc != 0) return fail(write_label_ + ": " + errno_text(e));
    return {};
  }
  int closed = ::close(fd_);
  if (closed != 0 && rc == 0) e = errno;
  fd_ = -1;
  if (rc != 0 || closed != 0) return fail(write_label_ + ": " + errno_text(e));
  return {};
}

Result<> TemporaryFile::replace(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail("Replace encrypted database: " + errno_text(errno));
  owned_ = false;
  close_held();
  return sync_directory(parent_or_dot(target));
}

Result<> TemporaryFile::place_new(const std::filesystem::path& target) {
  auto r = place_temporary(path_, target);
  owned_ = false;  // placed, or already removed by place_temporary
  close_held();
  return r;
}

std::filesystem::path TemporaryFile::release() {
  owned_ = false;
  close_held();
  return path_;
}

std::optional<std::string> temporary_sibling_target(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at < 2) return std::nullopt;
  std::string_view tail = name.substr(at + 5);
  auto dash = tail.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == tail.size() ||
      tail.find_first_not_of("0123456789-") != std::string_view::npos ||
      tail.find('-', dash + 1) != std::string_view::npos)
    return std::nullopt;
  return std::string(name.substr(1, at - 1));
}

void sweep_abandoned_temporaries(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours,
                                 RemovedFiles& removed) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto target = temporary_sibling_target(name);
    if (!target || !ours(*target)) continue;
    int fd = ::open(it->path().c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    struct stat held {
    }, named{};
    // Taken: no writer holds it any more. The name must still be this file.
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::lstat(it->path().c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev &&
        ::unlink(it->path().c_str()) == 0)
      removed.add(it->path(), uint64_t(held.st_size));
    ::close(fd);
  }
}

Result<std::filesystem::path> write_file_atomic(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
  VPOS_TRY_ASSIGN(auto tmp, TemporaryFile::create(target));
  VPOS_TRY(tmp.write(bytes));
  VPOS_TRY(tmp.finish());
  return tmp.release();
}

Result<> write_file_durably(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
  VPOS_TRY_ASSIGN(auto tmp, TemporaryFile::create(target));
  if (auto r = tmp.write(bytes); !r) return r;
  if (auto r = tmp.finish(); !r) return r;
  return tmp.replace(target);
}

Result<> write_new_file(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return fail("Destination already exists: " + target.string());
  VPOS_TRY_ASSIGN(auto tmp, write_file_atomic(target, bytes));
  return place_temporary(tmp, target);
}

Result<> create_store_file(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
  const std::string create = "Create store configuration: ", write = "Write store configuration: ";
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return fail(create + errno_text(EEXIST));
  auto tmp = write_file_atomic(target, bytes);
  if (!tmp) {
    // write_file_atomic says which step failed before ": "; keep the cause.
    const std::string& m = tmp.error().message;
    auto colon = m.find(": ");
    std::string cause = colon == std::string::npos ? m : m.substr(colon + 2);
    return fail((m.starts_with("Create") ? create : write) + cause);
  }
  auto placed = place_temporary(*tmp, target);
  if (placed) return placed;
  const std::string& m = placed.error().message;
  if (m.starts_with("Destination already exists")) return fail(create + errno_text(EEXIST));
  constexpr std::string_view finalize = "Finalize backup: ";
  return fail(write + (m.starts_with(finalize) ? m.substr(finalize.size()) : m));
}

}  // namespace vpos
