// The replies of the PIN recovery service and of the store's recovery routes,
// read into the step results with the texts the UI maps per step. Pure
// functions of their input: they never fail other than with these texts.
//
// Service replies (HTTP status and body):
//   200       the body must parse as JSON ("Bad response: <cause>"); a body
//             whose `ok` is not true fails with its text member `error`, or
//             the step's own fallback when it has none;
//   429       (request, verify) "too many reset attempts — try again later";
//   401       (verify) "invalid or expired code", (consume) "reset token
//             invalid or expired";
//   400       (consume) "invalid reset request";
//   any other "Server error (<status>)".
#pragma once

#include <string_view>

#include "admin_api/api_client.hpp"
#include "common/canonical_json.hpp"
#include "pin_recovery/recovery.hpp"

namespace vpos {

// ok true: `expires_in_minutes` when it is a whole number of 0 or more (else
// 10) and `reason` when it is text (else none). Fallback "request rejected".
Result<ForgotPinResp> decode_forgot_pin_reply(const ApiReply& reply);

// ok true and a non-empty text `reset_token`: the token. "missing
// reset_token", "empty reset_token"; fallback "verification failed".
Result<VerifyResetResp> decode_verify_reset_reply(const ApiReply& reply);

// ok true; fallback "consume failed".
Result<> decode_consume_reset_reply(const ApiReply& reply);

// The store's replies to the relayed steps: members it does not know are
// ignored; anything else than {expires_in_minutes: integer >= 0, reason:
// text, null or absent} or {reset_token: text} is "Invalid store recovery
// reply".
Result<ForgotPinResp> decode_store_forgot_reply(const json& reply);
Result<VerifyResetResp> decode_store_verify_reply(const json& reply);

}  // namespace vpos
