// The desktop's managed states of store setup.
//
// StoreSetupRuntime: the first failure of this start-up's store component
// install or main-PC host plan, or none. Start-up writes it once; everything
// else only copies it out. It lives until the application exits.
//
// PairingLock: one holder at a time. Each setup command that changes role
// files (main-PC setup, the join commands) holds it for its whole run, so no
// two setup operations interleave. Commands run on worker threads, so a
// second setup command waits on its own thread until the first one ends.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vpos {

struct StoreSetupRuntime {
  mutable std::mutex mutex;
  std::optional<std::string> failure;

  std::optional<std::string> get() const {
    std::lock_guard lock(mutex);
    return failure;
  }
  void set(std::string text) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(text);
  }
};

class PairingLock {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

 private:
  std::mutex mutex_;
};

}  // namespace vpos
