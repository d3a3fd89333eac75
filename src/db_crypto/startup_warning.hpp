// StartupWarning: the start-up database-recovery notice. While it holds a
// text, nothing re-encrypts, exits over or hands out the database files that
// recovery needs.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace vpos {

inline constexpr const char* kRecoveryRequired = "Database recovery required";

struct StartupWarning {
  mutable std::mutex mutex;
  std::optional<std::string> text;

  std::optional<std::string> get() const {
    std::lock_guard l(mutex);
    return text;
  }
  void set(std::optional<std::string> t) {
    std::lock_guard l(mutex);
    text = std::move(t);
  }
  void clear() {
    std::lock_guard l(mutex);
    text.reset();
  }
};

// "Database recovery required" while the warning holds a text.
inline Result<> require_no_pending_recovery(const StartupWarning& w) {
  if (w.get()) return fail(kRecoveryRequired);
  return {};
}

}  // namespace vpos
