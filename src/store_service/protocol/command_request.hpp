// One business operation as a register sends it to its store: the same record
// on both sides. The register makes the operation id (a UUID v7); the store
// accepts any UUID text form. `args` is the operation's positional argument
// array, exactly as the UI passed it.
//
// Read strictly, by both programs: an object of operationId (text), command
// (text) and args (array), all required, nothing else, none twice.
#pragma once

#include <string>
#include <string_view>

#include "common/canonical_json.hpp"
#include "common/error.hpp"

namespace vpos {

struct CommandRequest {
  std::string operation_id;
  std::string command;
  json args = json::array();
};

// The request as compact JSON with its members in the order operationId,
// command, args, and the members of every object inside args in ascending
// key order. Two requests are the same request exactly when these texts are
// equal, which is how the store tells a replay from a reuse of an id.
std::string canonical_command_request(const CommandRequest& request);

Result<CommandRequest> decode_command_request(std::string_view text);
// From a value the strict parser produced (duplicates already refused), such
// as the request inside another record.
Result<CommandRequest> command_request_from_json(const json& value);

}  // namespace vpos
