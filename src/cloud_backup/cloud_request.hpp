// The signed client of the maker's account routes: every request carries a
// bearer value derived from the shop's account backup key, the PC's device
// digest (heartbeat_device_hash of the machine identifier: the identifier
// itself is the at-rest key of the database and never leaves the PC) and
// the account backup id. Cloud backups and the cloud outbox
// push both sign with it.
//
// Bearer value: lower-case hex SHA-256(fixed 28-byte label || the 32 raw key
// bytes). The key itself never leaves this module; the decoded copy is wiped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin_api/api_client.hpp"
#include "common/error.hpp"

namespace vpos {

inline constexpr std::string_view kCloudBearerLabel = "vorthane-cloud-backup-auth-1";  // 28 bytes
static_assert(kCloudBearerLabel.size() == 28);

// Call options with the three headers and the client time-outs (connect 30 s,
// read 90 s, no overall limit: the caller sets one where it needs it).
// Failures: "Invalid account backup key", "Invalid backup authentication",
// "Invalid register", "Invalid account backup".
Result<ApiCallOptions> prepare_cloud_request(std::string_view machine_uid, std::string_view account_backup_id,
                                             std::string_view account_backup_key_hex);

// The bearer value for a 64-hex-digit key (either case); nullopt when the
// text is not hex of 32 bytes.
std::optional<std::string> cloud_bearer_value(std::string_view account_backup_key_hex);

}  // namespace vpos
