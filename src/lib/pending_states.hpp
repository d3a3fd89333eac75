// Managed state types whose owning modules are not part of this build yet.
// Each is the plain initial value the start-up registers; the owning module
// replaces the definition with its own type of the same name.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vpos {

// The start-up database-recovery notice the UI shows; none at start.
struct StartupWarning {
  mutable std::mutex mutex;
  std::optional<std::string> text;

  std::optional<std::string> get() const {
    std::lock_guard lock(mutex);
    return text;
  }
  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
  }
};

// The data-protection secret: the host machine identifier text, read once at
// start (empty when it cannot be read).
struct EncryptionKey {
  std::string secret;
};

// The single open frontend transaction; none at start.
struct FrontendTransactionState {
  std::mutex mutex;
  std::optional<std::string> token;
};

// The desktop's current session; none at start, generation 0.
struct DataAccessGrant {
  struct Session {
    std::string employee_id;
    std::string role;
    std::string session_token;
  };
  std::mutex mutex;
  std::optional<Session> session;
  std::uint64_t generation = 0;
};

}  // namespace vpos
