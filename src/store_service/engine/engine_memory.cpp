/*
 * Overwrites a process-wide allocator variable found by name, so linking never needs the symbol.
 */
#include "store_service/engine/engine_memory.hpp"

#include <dlfcn.h>

#include <cstdint>

namespace vpos {

void keep_freed_engine_memory(std::chrono::seconds delay) {
  // The allocator's decommit delay, in nanoseconds.
  auto* max_epoch_delta = static_cast<int64_t*>(dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta"));
  // Null when no loaded library exports the name; 60 s is stored as 60000000000.
  if (max_epoch_delta) *max_epoch_delta = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
}

}  // namespace vpos
