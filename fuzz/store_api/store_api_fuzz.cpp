// The store API's request bodies, fed arbitrary bytes: every strict body
// record through the reader the routes use. Nothing may crash, hang or
// leak; a command request that decodes must read back the same from its
// canonical text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ids.hpp"
#include "store_service/server/api_bodies.hpp"

using namespace vpos;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void bodies(uint8_t which, std::string_view text) {
  HttpRequest r;
  r.method = "POST";
  r.headers = {{"content-type", "application/json"}};
  r.body = std::string(text);
  switch (which % 10) {
    case 0: (void)read_api_body(r, decode_login_body); break;
    case 1: (void)read_api_body(r, decode_onboard_body); break;
    case 2:
      if (auto c = read_api_body(r, decode_command_body)) {
        // The canonical text reads back as the same request.
        auto again = decode_command_request(canonical_command_request(*c));
        check(again && again->operation_id == c->operation_id && again->command == c->command &&
              again->args == c->args);
      }
      break;
    case 3:
      if (auto c = read_api_body(r, decode_confirmation_body); c && c->request)
        (void)canonical_command_request(*c->request);
      break;
    case 4: (void)read_api_body(r, decode_enroll_body); break;
    case 5: (void)read_api_body(r, decode_hello_body); break;
    case 6: (void)read_api_body(r, decode_pair_decision_body); break;
    case 7: (void)read_api_body(r, decode_recovery_email_body); break;
    case 8: (void)read_api_body(r, decode_recovery_code_body); break;
    default: (void)read_api_body(r, decode_recovery_pin_body); break;
  }
  (void)is_uuid_text(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bodies(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
