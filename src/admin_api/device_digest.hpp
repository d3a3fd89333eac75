// How this PC is named to the maker's services. The host machine identifier
// is the data-protection secret of the database and the register files, so
// it never leaves the process: each service gets a one-way digest of it under
// a label of its own, so that two services' values cannot be linked to each
// other or turned back into the identifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vpos {

// Lower-case hex SHA-256 of `label`, one NUL byte and `machine_id`; nullopt
// only when the digest cannot be computed.
std::optional<std::string> machine_id_digest(std::string_view label, std::string_view machine_id);

}  // namespace vpos
