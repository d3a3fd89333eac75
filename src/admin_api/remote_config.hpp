// Remote configuration and the heartbeat: the version kill switch, feature
// flags, announcements and the daily "alive" report. None of these commands
// ever fails towards the user interface: a network, status or format problem
// gives {"blocked": false}, [] or null. They need no signed-in employee.
//
// Query values are percent-encoded, so a product name holding "&" or "="
// cannot add or change query parameters.
//
// The heartbeat never carries the host machine identifier (it is the
// data-protection secret of the database and the register files). It sends a
// one-way, domain-separated digest of it instead (heartbeat_device_hash), or
// "unknown" when the identifier is empty. The dispatcher hands the command the
// managed EncryptionKey text as `machine_id`; the page's `deviceHash` argument
// is accepted but never sent, so the page needs no access to the identifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin_api/api_client.hpp"
#include "common/canonical_json.hpp"
#include "common/error.hpp"

namespace vpos {

// GET url: status <= 399 gives the parsed JSON value (the reader's error text
// when it does not parse), status >= 400 "HTTP <status>"; call failures pass.
Result<json> fetch_config_json(const std::string& url, const ApiCallOptions& options);

// {"blocked","reason","min_version","max_version"}, or {"blocked": false}.
Result<json> check_kill_switch_cmd(const std::string& product, const std::string& version,
                                   const MakerApi& api = default_maker_api());
// Array of {"key","enabled","rollout_pct"}; one bad element empties the list.
Result<json> fetch_feature_flags_cmd(const std::string& product, const MakerApi& api = default_maker_api());
// Array of {"id","product","title","body","severity"}; same all-or-nothing rule.
Result<json> fetch_announcements_cmd(const std::string& product, const MakerApi& api = default_maker_api());
// POSTs {"product","version","os","os_version","device_hash"}, ignores the
// outcome and returns null.
Result<json> send_heartbeat_cmd(const std::string& product, const std::string& version, const std::string& os,
                                const std::optional<std::string>& os_version, const std::string& device_hash,
                                const std::string& machine_id, const MakerApi& api = default_maker_api());

// Lower-case hex SHA-256 of a fixed label and the machine identifier; "unknown"
// for an empty identifier.
std::string heartbeat_device_hash(std::string_view machine_id);

}  // namespace vpos
