// Managed state types whose owning modules are not part of this build yet.
// Each is the plain initial value the start-up registers; the owning module
// replaces the definition with its own type of the same name.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vpos {

// The store component or main-PC host-plan failure of this start-up, or none.
struct StoreSetupRuntime {
  mutable std::mutex mutex;
  std::optional<std::string> failure;

  std::optional<std::string> get() const {
    std::lock_guard lock(mutex);
    return failure;
  }
};

// No register join in progress.
struct StorePairingState {
  std::mutex mutex;
};

// The saved register connection with its store client; empty on a PC that is
// not a register.
struct RegisterClient {
  std::optional<std::string> connection_json;
};

}  // namespace vpos
