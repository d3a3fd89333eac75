/*
 * Turns the answers to recovery steps into typed results or failure texts, for two senders read
 * with different strictness. A service reply is judged by its HTTP status first, then
 * accepted_body parses it and demands `ok`, and only then are single members read. A store reply
 * arrives as parsed JSON without a status, and a known member of the wrong kind fails the whole
 * reply.
 */
#include "pin_recovery/recovery_replies.hpp"

#include <cmath>
#include <string>

namespace vpos {
namespace {

constexpr const char* kTooManyAttempts = "too many reset attempts — try again later";
constexpr const char* kInvalidStoreReply = "Invalid store recovery reply";

std::unexpected<Error> server_error(std::uint16_t status) {
  return fail("Server error (" + std::to_string(status) + ")");
}

// A 200 body whose `ok` is true, or the failure it names.
Result<json> accepted_body(const ApiReply& reply, const char* refusal) {
  auto body = parse_json_strict(reply.body);
  if (!body) return wrap("Bad response", body.error());
  // Only the JSON boolean true passes; 1 or "true" count as a refusal. Testing contains() first
  // keeps operator[] from inserting a null member.
  const bool ok = body->is_object() && body->contains("ok") && (*body)["ok"] == true;
  if (ok) return body;
  if (body->is_object()) {
    // An `error` that is empty or not text is passed over, so {"ok":false,"error":""} still gives
    // the caller's fallback text.
    auto error = body->find("error");
    if (error != body->end() && error->is_string() && !error->get_ref<const std::string&>().empty())
      return fail(error->get<std::string>());
  }
  return fail(refusal);
}

// A whole number of 0 or more, as JSON may write it (15 or 15.0).
std::optional<std::uint64_t> whole_minutes(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // This also holds for unsigned values, but those have returned above, so a large one cannot wrap
  // in the signed read.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0) return std::uint64_t(n);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    // 15.0 gives 15, while 15.5 fails the trunc test and -1.0 the range test. The range must be
    // tested before the cast, as converting a double that does not fit is undefined.
    double d = v.get<double>();
    // 2^53: beyond it a double no longer names one whole number.
    if (std::isfinite(d) && d >= 0 && d <= 9007199254740992.0 && std::trunc(d) == d) return std::uint64_t(d);
  }
  return std::nullopt;
}

}  // namespace

Result<ForgotPinResp> decode_forgot_pin_reply(const ApiReply& reply) {
  // Statuses are settled before the body is parsed, so the service's own `error` text can surface
  // only from a 200 reply.
  if (reply.status == 429) return fail(kTooManyAttempts);
  if (reply.status != 200) return server_error(reply.status);
  VPOS_TRY_ASSIGN(auto body, accepted_body(reply, "request rejected"));
  ForgotPinResp resp;
  // An unusable value does not fail the step: 12.5 or "15" leaves the default of 10 in place.
  if (auto it = body.find("expires_in_minutes"); it != body.end())
    if (auto minutes = whole_minutes(*it)) resp.expires_in_minutes = *minutes;
  if (auto it = body.find("reason"); it != body.end() && it->is_string()) resp.reason = it->get<std::string>();
  return resp;
}

Result<VerifyResetResp> decode_verify_reset_reply(const ApiReply& reply) {
  if (reply.status == 429) return fail(kTooManyAttempts);
  if (reply.status == 401) return fail("invalid or expired code");
  if (reply.status != 200) return server_error(reply.status);
  VPOS_TRY_ASSIGN(auto body, accepted_body(reply, "verification failed"));
  auto it = body.find("reset_token");
  if (it == body.end() || !it->is_string()) return fail("missing reset_token");
  if (it->get_ref<const std::string&>().empty()) return fail("empty reset_token");
  return VerifyResetResp{it->get<std::string>()};
}

// 429 has no text of its own in this step and comes out as "Server error (429)".
Result<> decode_consume_reset_reply(const ApiReply& reply) {
  if (reply.status == 400) return fail("invalid reset request");
  if (reply.status == 401) return fail("reset token invalid or expired");
  if (reply.status != 200) return server_error(reply.status);
  VPOS_TRY(accepted_body(reply, "consume failed"));
  return {};
}

Result<ForgotPinResp> decode_store_forgot_reply(const json& reply) {
  if (!reply.is_object()) return fail(kInvalidStoreReply);
  auto minutes = reply.find("expires_in_minutes");
  auto reason = reply.find("reason");
  if (minutes == reply.end()) return fail(kInvalidStoreReply);
  // Stricter than whole_minutes: 15 passes, but 15.0 is refused here, as is -1.
  if (!minutes->is_number_unsigned() && !(minutes->is_number_integer() && minutes->get<std::int64_t>() >= 0))
    return fail(kInvalidStoreReply);
  if (reason != reply.end() && !reason->is_null() && !reason->is_string()) return fail(kInvalidStoreReply);
  ForgotPinResp resp;
  // The check above has ruled out negative numbers, which this unsigned read would turn into huge
  // ones.
  resp.expires_in_minutes = minutes->get<std::uint64_t>();
  if (reason != reply.end() && reason->is_string()) resp.reason = reason->get<std::string>();
  return resp;
}

Result<VerifyResetResp> decode_store_verify_reply(const json& reply) {
  if (!reply.is_object()) return fail(kInvalidStoreReply);
  auto token = reply.find("reset_token");
  if (token == reply.end() || !token->is_string()) return fail(kInvalidStoreReply);
  return VerifyResetResp{token->get<std::string>()};
}

}  // namespace vpos
