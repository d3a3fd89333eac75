// The caller's side of the PDF helper (pdf_text.hpp): the helper is
// spawned with the opened file as its standard input, its output is read
// up to what a document may hold, and it is killed when the deadline
// passes. Nothing of the PDF is parsed in this process.
#include "invoice_import/pdf_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "common/unique_fd.hpp"
#include "invoice_import/invoice_import.hpp"

extern char** environ;

namespace vpos {

namespace {

constexpr const char* kPrefix = "Extract invoice PDF text: ";
// Four bytes for each character of the longest text, and a little more.
constexpr size_t kMaxOutputBytes = 4 * kInvoiceMaxTextChars + 4096;
constexpr size_t kMaxErrorBytes = 4096;

Result<std::string> helper_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(std::string(kPrefix) + "the program's folder cannot be found: " + ec.message());
  std::filesystem::path helper = exe.parent_path() / kPdfHelperName;
  if (::access(helper.c_str(), X_OK) != 0)
    return fail(std::string(kPrefix) + "the PDF reader " + kPdfHelperName + " is not installed beside the program");
  return helper.string();
}

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Result<std::string> read_pdf_text(int fd) {
  VPOS_TRY_ASSIGN(auto helper, helper_path());
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string(kPrefix) + std::strerror(errno));
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return fail(std::string(kPrefix) + std::strerror(errno));
  UniqueFd err_read(err[0]), err_write(err[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char* argv[] = {helper.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  if (spawned != 0) return fail(std::string(kPrefix) + "the PDF reader cannot be started: " + std::strerror(spawned));

  std::string text, error;
  bool too_long = false, too_slow = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPdfMaxWallSeconds);
  while (out_read || err_read) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      too_slow = true;
      break;
    }
    struct pollfd fds[2];
    nfds_t n = 0;
    if (out_read) fds[n++] = {out_read.get(), POLLIN, 0};
    if (err_read) fds[n++] = {err_read.get(), POLLIN, 0};
    const int ready = ::poll(fds, n, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return fail(std::string(kPrefix) + std::strerror(errno));
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (!fds[i].revents) continue;
      const bool is_out = out_read && fds[i].fd == out_read.get();
      std::string& into = is_out ? text : error;
      char buf[64 * 1024];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (is_out ? out_read : err_read).reset();
        continue;
      }
      into.append(buf, static_cast<size_t>(std::min<size_t>(
                           static_cast<size_t>(got), (is_out ? kMaxOutputBytes : kMaxErrorBytes) + 1 - into.size())));
      if (is_out && text.size() > kMaxOutputBytes) too_long = true;
      if (!is_out && error.size() > kMaxErrorBytes) err_read.reset();  // enough of it
    }
    if (too_long) break;
  }
  if (too_long || too_slow) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return fail(std::string(kPrefix) + "the PDF reader's end cannot be seen: " + std::strerror(errno));
  }

  if (too_long) return fail("Invoice text is too long");
  if (too_slow) return fail(kPdfTooMuchTime);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The CPU limit ends it with SIGXCPU, then SIGKILL; memory refused to
    // the library's C allocations ends it with SIGABRT (or a fault).
    if (sig == SIGXCPU || sig == SIGKILL) return fail(kPdfTooMuchTime);
    if (sig == SIGABRT || sig == SIGSEGV || sig == SIGBUS) return fail(kPdfTooMuchMemory);
    return fail(std::string(kPrefix) + "the PDF reader ended with signal " + std::to_string(sig));
  }
  const int code = WEXITSTATUS(status);
  if (code == kPdfHelperFailed && (error.starts_with(kPrefix) || error == "Invoice text is too long" ||
                                   error == "Invoice file must be no larger than 20 MB"))
    return fail(error);
  if (code != 0) return fail(std::string(kPrefix) + "the PDF reader failed (exit status " + std::to_string(code) + ")");
  if (scalar_count(text) > kInvoiceMaxTextChars) return fail("Invoice text is too long");
  return text;
}

}  // namespace vpos
