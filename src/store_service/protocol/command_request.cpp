#include "store_service/protocol/command_request.hpp"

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

}  // namespace vpos
