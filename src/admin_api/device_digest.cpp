/*
 * Hashes a label and the machine identifier into one hex digest, with a NUL between them marking
 * the boundary.
 */
#include "admin_api/device_digest.hpp"

#include "common/hex.hpp"
#include "common/sha256.hpp"

namespace vpos {

std::optional<std::string> machine_id_digest(std::string_view label, std::string_view machine_id) {
  // The explicit length 1 keeps the NUL; the bare literal would convert to an empty view.
  return to_hex(Sha256().add(label).add(std::string_view("\0", 1)).add(machine_id).finish());
}

}  // namespace vpos
