// Managed state types whose owning modules are not part of this build yet.
// Each is the plain initial value the start-up registers; the owning module
// replaces the definition with its own type of the same name.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vpos {

// The single open frontend transaction; none at start.
struct FrontendTransactionState {
  std::mutex mutex;
  std::optional<std::string> token;
};

}  // namespace vpos
