#include "store_client/store_supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace vpos {

namespace fs = std::filesystem;

namespace {

constexpr int kSupervising = 0;
constexpr int kBadCommandLine = 2;
constexpr int kAlreadySupervised = 3;
constexpr int kStoreRunning = 4;

// The fields of a lock line as /proc/locks and fdinfo write it, after the
// "N:" (and "lock:") heads: kind, ADVISORY, READ/WRITE, pid, major:minor:inode,
// start, end. A waiter's line ("N: -> ...") is not a held lock: empty.
std::vector<std::string> lock_fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  size_t at = 0;
  while (at < words.size() && (words[at] == "lock:" || (!words[at].empty() && words[at].back() == ':'))) ++at;
  if (at < words.size() && words[at] == "->") return {};
  return std::vector<std::string>(words.begin() + static_cast<long>(at), words.end());
}

// The kernel's name of the file open as fd in lock listings (major:minor:inode
// of the file system the lock is kept on, which stat's st_dev need not be on
// every file system). It is read back from a read lock of our own on fd: an
// open file description lock, which never conflicts with the store's flock.
std::optional<std::string> kernel_lock_key(int fd) {
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &probe) != 0) return std::nullopt;
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("lock:", 0) != 0) continue;
    auto f = lock_fields(line);
    if (f.size() >= 5 && f[0] == "OFDLCK") return f[4];
  }
  return std::nullopt;
}

}  // namespace

bool store_lock_held(const fs::path& dir) {
  // Looked up, never tried: taking store.lock even for an instant would turn
  // away a store starting in that instant.
  int fd = ::open((dir / "store.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto key = kernel_lock_key(fd);
  bool held = false;
  if (key) {
    std::ifstream locks("/proc/locks");
    for (std::string line; !held && std::getline(locks, line);) {
      auto f = lock_fields(line);
      held = f.size() >= 5 && f[0] == "FLOCK" && f[4] == *key;
    }
  }
  ::close(fd);
  return held;
}

namespace {

// The store as systemd would start it: its own signal state, umask 0077,
// standard input closed, its output (of this run only) in store-service.log.
pid_t start_store(const fs::path& dir, char** store_argv) {
  const std::string log = (dir / "store-service.log").string();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) ::signal(s, SIG_DFL);
  ::umask(0077);
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) out = ::open("/dev/null", O_WRONLY);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::execv(store_argv[0], store_argv);
  ::_exit(127);
}

// Waits for a signal of set until the deadline; the signal, or 0 at the deadline.
int wait_signal(const sigset_t& set, const timespec* deadline) {
  for (;;) {
    int s;
    if (!deadline) {
      s = ::sigwaitinfo(&set, nullptr);
    } else {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      long long left_ns = (deadline->tv_sec - now.tv_sec) * 1'000'000'000LL + (deadline->tv_nsec - now.tv_nsec);
      if (left_ns <= 0) return 0;
      timespec left{static_cast<time_t>(left_ns / 1'000'000'000LL), static_cast<long>(left_ns % 1'000'000'000LL)};
      s = ::sigtimedwait(&set, nullptr, &left);
      if (s < 0 && errno == EAGAIN) return 0;
    }
    if (s > 0) return s;
  }
}

[[noreturn]] void supervise(const fs::path& dir, char** store_argv) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    pid_t store = start_store(dir, store_argv);
    while (store > 0) {
      int s = wait_signal(set, nullptr);
      if (s == SIGTERM || s == SIGINT) {
        ::kill(store, SIGTERM);
        while (::waitpid(store, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      if (s == SIGCHLD && ::waitpid(store, nullptr, WNOHANG) == store) store = 0;
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kStoreRestartPause.count();
    for (;;) {
      int s = wait_signal(set, &deadline);
      if (s == SIGTERM || s == SIGINT) ::_exit(0);
      if (s == 0) break;
    }
  }
}

}  // namespace

int store_supervisor_main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], kStoreSupervisorOption) != 0) return kBadCommandLine;
  const fs::path dir = argv[2];
  int lock = ::open((dir / kStoreSupervisorLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return kBadCommandLine;
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) return kAlreadySupervised;
  if (store_lock_held(dir)) return kStoreRunning;
  // Nothing of the place it was started from is kept busy (a removable drive
  // stays removable); every path it uses is absolute.
  if (dir.is_absolute() && ::chdir("/") != 0) return kBadCommandLine;
  // The parent tells the desktop that the directory is supervised; the child
  // keeps the lock (the same open file) and lives on, adopted by init.
  pid_t child = ::fork();
  if (child < 0) return kBadCommandLine;
  if (child > 0) ::_exit(kSupervising);
  // The lock file names who holds it and the store it runs, so that a
  // desktop started after an update can stop a supervisor of the old store.
  const std::string who = std::to_string(::getpid()) + "\n" + argv[3] + "\n";
  if (::ftruncate(lock, 0) == 0) {
    ssize_t ignored = ::pwrite(lock, who.data(), who.size(), 0);
    (void)ignored;
  }
  supervise(dir, argv + 3);
}

namespace {

// The supervisor holding dir's lock and the executable it runs, from the
// lock file; none when the lock is free or the file names no live
// supervisor of dir.
std::optional<std::pair<pid_t, std::string>> running_supervisor(const fs::path& dir) {
  int fd = ::open((dir / kStoreSupervisorLock).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  std::istringstream in(text);
  std::string pid_text, executable;
  if (!std::getline(in, pid_text) || !std::getline(in, executable) ||
      pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.empty() || pid_text.size() > 9)
    return std::nullopt;
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  // A pid the file names may have been reused: only a supervisor of dir counts.
  std::ifstream cmdline("/proc/" + pid_text + "/cmdline", std::ios::binary);
  std::vector<std::string> words;
  for (std::string w; std::getline(cmdline, w, '\0');) words.push_back(w);
  if (words.size() < 4 || words[1] != kStoreSupervisorOption || words[2] != dir.string()) return std::nullopt;
  return std::pair{pid, executable};
}

bool supervisor_lock_free(const fs::path& dir) {
  int fd = ::open((dir / kStoreSupervisorLock).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // releases it at once
  return free;
}

}  // namespace

Result<SupervisorStart> ensure_store_supervised(const fs::path& program, const fs::path& dir,
                                                const fs::path& executable, const std::vector<std::string>& args) {
  // A supervisor of another store executable (the one an update replaced)
  // is stopped first: it stops its store, and the new one takes over.
  if (auto running = running_supervisor(dir); running && running->second != executable.string()) {
    ::kill(running->first, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStoreStopBound;
    while (!supervisor_lock_free(dir) || store_lock_held(dir)) {
      if (std::chrono::steady_clock::now() > deadline) return fail("setup_startup_unavailable");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::vector<std::string> words = {program.string(), kStoreSupervisorOption, dir.string(), executable.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own session, so that closing the window or its terminal does not
  // reach it; no signal mask or handler of this process's threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return fail("setup_startup_unavailable");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("setup_startup_unavailable");
  }
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case kSupervising: return SupervisorStart::started;
      case kAlreadySupervised: return SupervisorStart::already_supervised;
      case kStoreRunning: return SupervisorStart::store_running;
    }
  }
  return fail("setup_startup_unavailable");
}

}  // namespace vpos
