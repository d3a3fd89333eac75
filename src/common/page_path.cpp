#include "common/page_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace vpos {

namespace fs = std::filesystem;

namespace {

std::string os_error(int e) { return std::strerror(e); }

// The path the kernel reached for an open descriptor.
Result<std::string> opened_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return fail(os_error(errno));
  if (static_cast<size_t>(n) >= sizeof buf) return fail(os_error(ENAMETOOLONG));
  return std::string(buf, static_cast<size_t>(n));
}

// The path with every link resolved; empty when it cannot be resolved.
std::string real_path(const char* path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path, nullptr), ::free);
  return real ? std::string(real.get()) : std::string();
}

// True when resolved is the protected directory or lies beneath it.
bool inside(const std::string& resolved, const fs::path& protected_dir) {
  if (protected_dir.empty()) return false;
  std::string root = real_path(protected_dir.c_str());
  if (root.empty()) return false;  // nothing there to protect
  if (root == "/") return true;
  return resolved == root || resolved.starts_with(root + "/");
}

Result<void> refuse_inside(int fd, const fs::path& protected_dir) {
  VPOS_TRY_ASSIGN(auto where, opened_path(fd));
  if (inside(where, protected_dir)) return fail("The file path lies inside the application's data directory");
  return {};
}

struct Split {
  UniqueFd dir;      // the containing directory, opened as a path (links followed)
  std::string name;  // the last component as given
};

Result<Split> open_containing_directory(std::string_view path, const fs::path& protected_dir) {
  VPOS_TRY(check_page_path_text(path));
  fs::path p{std::string(path)};
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("The file path names no file");
  fs::path parent = p.parent_path();
  UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(os_error(errno));
  VPOS_TRY(refuse_inside(dir.get(), protected_dir));
  return Split{std::move(dir), std::move(name)};
}

}  // namespace

Result<void> check_page_path_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("The file path contains a NUL byte");
  return {};
}

Result<void> check_page_path_text(std::string_view path) {
  if (auto r = check_page_path_nul(path); !r) return r;
  if (path.empty() || path.front() != '/') return fail("The file path must be absolute");
  return {};
}

Result<UniqueFd> open_page_file_for_reading(std::string_view path, const fs::path& protected_dir) {
  VPOS_TRY(check_page_path_text(path));
  UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(os_error(errno));
  VPOS_TRY(refuse_inside(fd.get(), protected_dir));
  return fd;
}

Result<UniqueFd> open_page_regular_file_for_reading(std::string_view path, const fs::path& protected_dir) {
  if (auto r = check_page_path_text(path); !r) return std::unexpected(r.error());
  UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("The file path names no regular file");
  if (auto r = refuse_inside(fd.get(), protected_dir); !r) return std::unexpected(r.error());
  // Reads of a regular file never wait anyway; the flag goes so that the
  // descriptor reads as any other.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return fail(os_error(errno));
  return fd;
}

Result<UniqueFd> open_page_file_for_writing(std::string_view path, const fs::path& protected_dir) {
  VPOS_TRY_ASSIGN(auto at, open_containing_directory(path, protected_dir));
  // O_APPEND: an existing file gets the bytes after what it holds; nothing
  // already in it is ever cut away.
  UniqueFd fd(::openat(at.dir.get(), at.name.c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd) {
    int e = errno;
    if (e == ELOOP) return fail("The file path ends in a symbolic link");
    return fail(os_error(e));
  }
  return fd;
}

Result<fs::path> page_replacement_target(std::string_view path, const fs::path& protected_dir) {
  VPOS_TRY_ASSIGN(auto at, open_containing_directory(path, protected_dir));
  VPOS_TRY_ASSIGN(auto dir, opened_path(at.dir.get()));
  return fs::path(dir) / at.name;
}

Result<fs::path> resolve_page_path(std::string_view path, const fs::path& protected_dir, const fs::path& allowed) {
  if (auto r = check_page_path_text(path); !r) return std::unexpected(r.error());
  const std::string given(path);
  std::string resolved = real_path(given.c_str());
  if (resolved.empty()) return fail(os_error(errno));
  if (inside(resolved, protected_dir) && (allowed.empty() || real_path(allowed.c_str()) != resolved))
    return fail("The file path lies inside the application's data directory");
  return fs::path(resolved);
}

}  // namespace vpos
