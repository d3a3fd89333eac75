// Crash loops: a forked child does its work and reports on a pipe after each
// step it has made durable; the parent times its kill from those reports
// (for example at a random point within the time the child took for its
// first step), never from a fixed delay, so the kills land inside the work
// on a fast machine and on one whose every core is busy alike.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace vpos::testing {

// Appends what the child writes on `fd` to `got` until `done(got)` holds,
// the child closes its end, or `limit` passes (a generous bound, not a
// timing); returns whether `done(got)` holds.
template <class Done>
bool wait_for_report(int fd, std::string& got, Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, std::size_t(n));
  }
  return true;
}

// Sleeps for a random part of `span` (uniform over [0, span)).
template <class Rng>
void sleep_within(std::chrono::steady_clock::duration span, Rng& rng) {
  std::uniform_real_distribution<double> part(0.0, 1.0);
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(span * part(rng)));
}

// One cycle of a crash loop. Forks a child that runs body with the write end
// of a pipe to report on (body never returns; if it does, the child exits
// with status 99), then kills it with SIGKILL: at a random point within
// factor times what the child took to write its first report of
// report_size bytes; or, when early, before it reports, within the time the
// previous child took for that, so the very start of the work (the
// recovery from the last kill) is killed too. first_report carries that
// time from cycle to cycle.
struct KilledChild {
  bool reported = true;  // false: no first report within 60 s
  bool killed = false;   // ended by the kill, not on its own
  int status = 0;
  std::string reports;  // everything it wrote
};
template <class Rng>
KilledChild kill_during(const std::function<void(int report_fd)>& body, size_t report_size, bool early, double factor,
                        std::chrono::steady_clock::duration& first_report, Rng& rng) {
  KilledChild out;
  int fds[2];
  if (::pipe(fds) != 0) {
    out.reported = false;
    return out;
  }
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    _exit(99);
  }
  ::close(fds[1]);
  if (early) {
    sleep_within(first_report, rng);
  } else {
    out.reported = wait_for_report(fds[0], out.reports, [&](const std::string& g) { return g.size() >= report_size; });
    if (out.reported) {
      first_report = std::chrono::steady_clock::now() - started;
      sleep_within(std::chrono::duration_cast<std::chrono::steady_clock::duration>(first_report * factor), rng);
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &out.status, 0);
  out.killed = WIFSIGNALED(out.status);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.reports.append(buf, size_t(n));
  ::close(fds[0]);
  return out;
}

// Runs work in a forked child (which may first limit itself, or arm a
// fault) and returns the text it returned, or "ended with status N" when
// the child did not end on its own.
inline std::string said_by_child(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string said = work();
    (void)!::write(fds[1], said.data(), said.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "ended with status " + std::to_string(status);
  return said;
}

}  // namespace vpos::testing
