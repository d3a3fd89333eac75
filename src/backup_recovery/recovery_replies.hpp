// The account service's replies to the approval flow, read without any I/O
// (the flow and the fuzz target share them).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vpos {

struct StartSession {
  std::string device_code;  // 32 hex digits, either case, used unchanged
  std::string verify_url;   // not yet checked: open_url_in_browser does
};
// The start reply: a non-JSON body first ("Invalid account recovery
// response: " + cause), then the status's code, then the session fields.
Result<StartSession> read_start_reply(std::uint16_t status, std::string_view body);

struct PollVerdict {
  enum Kind { Retry, Fail, Approved } kind = Retry;
  std::string failure;                 // Fail
  std::array<std::uint8_t, 32> key{};  // Approved; the caller wipes it
};
// One poll reply for the requested backup id. body is wiped once read.
PollVerdict read_poll_reply(std::uint16_t status, std::string& body, std::string_view backup_id);

}  // namespace vpos
