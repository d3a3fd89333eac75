// Managed state types whose owning modules are not part of this build yet.
// Each is the plain initial value the start-up registers; the owning module
// replaces the definition with its own type of the same name.
#pragma once

#include <optional>
#include <string>

namespace vpos {

// The saved register connection with its store client; empty on a PC that is
// not a register.
struct RegisterClient {
  std::optional<std::string> connection_json;
};

}  // namespace vpos
