// Crash loops: a forked child does its work and reports on a pipe after each
// step it has made durable; the parent times its kill from those reports
// (for example at a random point within the time the child took for its
// first step), never from a fixed delay, so the kills land inside the work
// on a fast machine and on one whose every core is busy alike.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace vpos::testing
