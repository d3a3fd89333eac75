// Any answer of the recovery service or of the store: each decoder must
// refuse or accept it without crashing, accept only a 200 reply whose `ok`
// is true, and hand out a reset token only when it is non-empty text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pin_recovery/recovery_replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks a status; the rest is the body.
  static constexpr std::uint16_t kStatuses[] = {200, 200, 200, 200, 400, 401, 429, 500, 503, 302};
  vpos::ApiReply reply{kStatuses[data[0] % std::size(kStatuses)],
                       std::string(reinterpret_cast<const char*>(data + 1), size - 1)};

  auto forgot = vpos::decode_forgot_pin_reply(reply);
  auto verify = vpos::decode_verify_reset_reply(reply);
  auto consume = vpos::decode_consume_reset_reply(reply);
  if ((forgot || verify || consume) && reply.status != 200) std::abort();
  if (verify && verify->reset_token.empty()) std::abort();
  if (verify && !consume) std::abort();  // a body good for a token is good for ok
  if (forgot.has_value() != consume.has_value()) std::abort();

  auto body = vpos::parse_json_strict(reply.body);
  if (body) {
    auto store_forgot = vpos::decode_store_forgot_reply(*body);
    auto store_verify = vpos::decode_store_verify_reply(*body);
    if (!store_forgot && store_forgot.error().message != "Invalid store recovery reply") std::abort();
    if (!store_verify && store_verify.error().message != "Invalid store recovery reply") std::abort();
  }
  return 0;
}
