// One PIN checked against many stored hashes at once, as a sign-in does.
//
// Every hash is verified, with no early exit, so that a PIN held by two
// employees is always seen as such and the time taken does not tell which
// row matched. The verifications run side by side on the cores this process
// may use, up to kMaxPinCheckWorkers threads; verify_pin_hash's memory budget
// bounds what they, and every other verification of the process, hold at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pin_auth/pin.hpp"

namespace vpos {

// Per entry of `phcs`, whether it verifies `normalized_pin` (verify_pin_hash
// of each). Never fails: when no thread can be started, the caller's thread
// does all of them.
std::vector<bool> verify_pin_hashes(std::string_view normalized_pin, std::span<const std::string_view> phcs);

// Whether any of `phcs` verifies the PIN; every one is checked all the same.
bool verifies_any(std::string_view normalized_pin, std::span<const std::string> phcs);

// The threads a check of `hashes` hashes would use here: the cores this
// process may run on, at most kMaxPinCheckWorkers and at most `hashes`.
unsigned pin_check_workers(size_t hashes);

}  // namespace vpos
