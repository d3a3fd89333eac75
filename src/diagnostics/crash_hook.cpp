#include "diagnostics/crash_hook.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include <openssl/rand.h>

#include "diagnostics/time_text.hpp"

namespace vpos {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t kPathMax = 4096;

struct HookState {
  char spool[kPathMax];
  char consent[kPathMax];
  char installation_id[kPathMax];
  char pending[kPathMax];
  char report[kPathMax];
  char version[65];
  unsigned char spare_random[16];  // used when getrandom is unavailable
};

HookState g_state;
std::shared_ptr<Runtime> g_runtime;                  // keeps the enabled flag alive
std::atomic<std::atomic<bool>*> g_enabled{nullptr};  // set last: "hook ready"
std::atomic<int> g_report_state{0};                  // 0 idle, 1 writing, 2 done
std::atomic<long> g_writer_tid{0};
struct sigaction g_previous[NSIG];
std::terminate_handler g_previous_terminate = nullptr;
bool g_installed = false;
std::mutex g_install_mutex;
alignas(16) char g_alt_stack[64 * 1024];

bool copy_path(char* out, const std::string& in) {
  if (in.size() + 1 > kPathMax) return false;
  std::memcpy(out, in.c_str(), in.size() + 1);
  return true;
}

// Reads up to cap bytes; returns the count, or -1.
long read_file(const char* path, char* buf, long cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long total = 0;
  while (total < cap) {
    ssize_t n = ::read(fd, buf + total, static_cast<std::size_t>(cap - total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      total = -1;
      break;
    }
    if (n == 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

bool consent_on() {
  char buf[16];
  long n = read_file(g_state.consent, buf, sizeof buf);
  bool on = n == 7 && std::memcmp(buf, "enabled", 7) == 0;
  if (auto* flag = g_enabled.load()) flag->exchange(on);
  return on;
}

bool make_dirs(const char* path) {
  char buf[kPathMax];
  std::size_t len = std::strlen(path);
  if (len == 0 || len >= kPathMax) return false;
  std::memcpy(buf, path, len + 1);
  for (std::size_t i = 1; i <= len; ++i) {
    if (buf[i] == '/' || buf[i] == '\0') {
      char saved = buf[i];
      buf[i] = '\0';
      if (::mkdir(buf, 0700) != 0 && errno != EEXIST) return false;
      buf[i] = saved;
    }
  }
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void random_bytes(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, GRND_NONBLOCK);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  for (std::size_t i = got; i < n; ++i) out[i] = g_state.spare_random[i % sizeof g_state.spare_random];
}

void uuid_v7_into(char* out, long long unix_ms) {
  unsigned char b[16];
  random_bytes(b + 6, 10);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(unix_ms >> (8 * (5 - i)));
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0F));
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3F));
  static const char* hex = "0123456789abcdef";
  char* p = out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = hex[b[i] >> 4];
    *p++ = hex[b[i] & 15];
  }
}

struct Buf {
  char data[1024];
  std::size_t len = 0;
  bool ok = true;
  void put(const char* s, std::size_t n) {
    if (len + n > sizeof data) {
      ok = false;
      return;
    }
    std::memcpy(data + len, s, n);
    len += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void str(const char* key, const char* value, std::size_t n) {
    put("\"");
    put(key);
    put("\":\"");
    put(value, n);
    put("\"");
  }
};

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

void write_report_body(const char* location) {
  if (!consent_on()) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char event_id[36];
  uuid_v7_into(event_id, static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
  char when[48];
  std::size_t when_len = diagnostics_detail::format_event_time_into(when, now.tv_sec, now.tv_nsec);

  char device[40];
  long device_len = read_file(g_state.installation_id, device, sizeof device);
  if (device_len != 36 || !is_valid_event_id(std::string_view(device, 36))) return;
  if (!make_dirs(g_state.spool)) return;

  bool with_location = location && std::strlen(location) < 200 && is_source_location(location);
  Buf b;
  b.put("{");
  b.str("event_id", event_id, 36);
  b.put(",");
  b.str("product", kDiagnosticsProduct, std::strlen(kDiagnosticsProduct));
  b.put(",");
  b.str("version", g_state.version, std::strlen(g_state.version));
  b.put(",");
  b.str("os", kDiagnosticsOs, std::strlen(kDiagnosticsOs));
  b.put(",");
  b.str("error_type", "native_panic", 12);
  b.put(",");
  b.str("error_message", "unexpected_error", 16);
  b.put(",");
  if (with_location) b.str("stack_trace", location, std::strlen(location));
  else b.put("\"stack_trace\":null");
  b.put(",");
  b.str("device_hash", device, 36);
  b.put(",");
  b.str("occurred_at", when, when_len);
  b.put("}");
  if (!b.ok) return;

  ::unlink(g_state.pending);
  int fd = ::open(g_state.pending, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = write_all(fd, b.data, b.len) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(g_state.pending, g_state.report) != 0) {
    ::unlink(g_state.pending);
    return;
  }
  int dir = ::open(g_state.spool, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  if (!consent_on()) {
    ::unlink(g_state.report);
    ::unlink(g_state.pending);
  }
}

void write_report_once(const char* location) {
  if (!g_enabled.load()) return;
  long tid = ::syscall(SYS_gettid);
  int expected = 0;
  if (g_report_state.compare_exchange_strong(expected, 1)) {
    g_writer_tid.store(tid);
    int saved_errno = errno;
    write_report_body(location);
    errno = saved_errno;
    g_report_state.store(2);
    return;
  }
  // Another thread is writing the report: give it a moment before this thread
  // ends the process. The writing thread itself (a crash inside the writer)
  // must not wait for itself.
  if (g_writer_tid.load() == tid) return;
  for (int i = 0; i < 200 && g_report_state.load() == 1; ++i) {
    timespec ten_ms{0, 10 * 1000 * 1000};
    ::nanosleep(&ten_ms, nullptr);
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  write_report_once(nullptr);
  const struct sigaction& prev = g_previous[sig];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  }
  // Default action: the signal stays blocked while this handler runs, so the
  // raised one is delivered (and kills) right after return; a fault re-occurs
  // on return anyway.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void on_terminate() {
  write_report_once(nullptr);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void write_panic_report(const char* location) { write_report_once(location); }

void install_panic_hook(std::shared_ptr<Runtime> runtime) {
  std::lock_guard lock(g_install_mutex);
  if (!runtime) return;
  g_enabled.store(nullptr);
  HookState s{};
  if (!copy_path(s.spool, runtime->spool_dir.string()) || !copy_path(s.consent, runtime->consent_path.string()) ||
      !copy_path(s.installation_id, runtime->installation_id_path.string()) ||
      !copy_path(s.pending, (runtime->spool_dir / "panic.pending").string()) ||
      !copy_path(s.report, (runtime->spool_dir / "panic.json").string()))
    return;
  std::strncpy(s.version, diagnostics_version(), sizeof s.version - 1);
  if (RAND_bytes(s.spare_random, sizeof s.spare_random) != 1) ::getrandom(s.spare_random, sizeof s.spare_random, 0);
  g_state = s;
  g_runtime = std::move(runtime);

  if (!g_installed) {
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&alt, nullptr);
    for (int sig : kSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = &on_fatal_signal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &g_previous[sig]);
    }
    g_previous_terminate = std::set_terminate(&on_terminate);
    g_installed = true;
  }
  g_enabled.store(&g_runtime->enabled);
}

}  // namespace vpos
