#include "store_service/protocol/command_request.hpp"

#include "store_service/protocol/record_reader.hpp"

namespace vpos {

std::string canonical_command_request(const CommandRequest& request) {
  std::string out = "{\"operationId\":";
  out += canonical_json(request.operation_id);
  out += ",\"command\":";
  out += canonical_json(request.command);
  out += ",\"args\":";
  out += canonical_json(request.args);
  out += '}';
  return out;
}

Result<CommandRequest> command_request_from_json(const json& value) {
  VPOS_TRY(check_record_members(value, {"operationId", "command", "args"}));
  VPOS_TRY_ASSIGN(auto id, record_string(value, "operationId"));
  VPOS_TRY_ASSIGN(auto command, record_string(value, "command"));
  auto args = value.find("args");
  if (args == value.end()) return fail("missing field `args`");
  if (!args->is_array()) return fail("invalid type: field `args` must be an array");
  return CommandRequest{std::move(id), std::move(command), *args};
}

Result<CommandRequest> decode_command_request(std::string_view text) {
  VPOS_TRY_ASSIGN(auto value, parse_json_strict(text));
  return command_request_from_json(value);
}

}  // namespace vpos
