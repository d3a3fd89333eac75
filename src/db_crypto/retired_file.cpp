#include "db_crypto/retired_file.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>

namespace vpos {
namespace {

struct Pending {
  std::mutex m;
  std::condition_variable closed;
  size_t open = 0;

  void done() {
    {
      std::lock_guard l(m);
      --open;
    }
    closed.notify_all();
  }
};

// Never destroyed: a helper may still be closing while the program exits.
Pending* current = nullptr;
std::once_flag made;

Pending& pending() {
  std::call_once(made, [] {
    current = new Pending;
    // A forked child has none of the parent's helpers: it starts with
    // nothing pending (the descriptors they were closing are inherited like
    // every other and go with the child), and with a lock no helper of the
    // parent may have held at the fork.
    ::pthread_atfork(nullptr, nullptr, [] { current = new Pending; });
  });
  return *current;
}

}  // namespace

void close_in_background(UniqueFd fd) {
  if (!fd) return;
  Pending& p = pending();
  {
    std::lock_guard l(p.m);
    ++p.open;
  }
  const int raw = fd.release();
  try {
    std::thread([raw, &p] {
      ::close(raw);
      p.done();
    }).detach();
  } catch (const std::system_error&) {
    ::close(raw);
    p.done();
  }
}

void wait_for_background_closes() {
  Pending& p = pending();
  std::unique_lock l(p.m);
  p.closed.wait(l, [&] { return p.open == 0; });
}

}  // namespace vpos
