#include "store_service/server/api_bodies.hpp"

#include <cctype>

#include "store_service/protocol/record_reader.hpp"

namespace vpos {
namespace {

// JSON nested deeper than this is no request of ours.
constexpr size_t kMaxBodyDepth = 64;
// How parse_json_strict names a key given twice in valid JSON.
constexpr std::string_view kDuplicateKey = "Duplicate JSON key: ";

Result<> members(const json& v, std::initializer_list<std::string_view> known) {
  return check_record_members(v, known);
}

bool is_json_media_type(std::string_view value) {
  std::string type(value.substr(0, value.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  size_t start = 0;
  while (start < type.size() && (type[start] == ' ' || type[start] == '\t')) ++start;
  type = type.substr(start);
  for (char& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/json";
}

}  // namespace

std::expected<json, HttpResponse> read_json_body(const HttpRequest& request) {
  const std::string* type = request.header("content-type");
  if (!type || !is_json_media_type(*type))
    return std::unexpected(HttpResponse::text(415, "Expected request with `Content-Type: application/json`"));
  auto value = parse_json_strict(request.body, kMaxBodyDepth);
  // A member given twice is JSON that does not fit the record.
  if (!value && value.error().message.starts_with(kDuplicateKey))
    return std::unexpected(HttpResponse::text(422, "Request body does not fit: " + value.error().message));
  if (!value)
    return std::unexpected(
        HttpResponse::text(400, "Failed to parse the request body as JSON: " + value.error().message));
  return std::move(*value);
}

Result<LoginBody> decode_login_body(const json& v) {
  if (auto r = members(v, {"pin"}); !r) return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto pin, record_string(v, "pin"));
  return LoginBody{std::move(pin)};
}

Result<OnboardBody> decode_onboard_body(const json& v) {
  if (auto r = members(v, {"storeName", "adminName", "adminEmail", "pin"}); !r) return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto store, record_string(v, "storeName"));
  VPOS_TRY_ASSIGN(auto admin, record_string(v, "adminName"));
  VPOS_TRY_ASSIGN(auto email, record_string(v, "adminEmail"));
  VPOS_TRY_ASSIGN(auto pin, record_string(v, "pin"));
  return OnboardBody{std::move(store), std::move(admin), std::move(email), std::move(pin)};
}

Result<CommandRequest> decode_command_body(const json& v) { return command_request_from_json(v); }

Result<ConfirmationBody> decode_confirmation_body(const json& v) {
  if (auto r = members(v, {"operationId", "request"}); !r) return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto id, record_string(v, "operationId"));
  ConfirmationBody body{std::move(id), std::nullopt};
  if (auto it = v.find("request"); it != v.end() && !it->is_null()) {
    auto request = command_request_from_json(*it);
    if (!request) return fail("field `request`: " + request.error().message);
    body.request = std::move(*request);
  }
  return body;
}

Result<EnrollBody> decode_enroll_body(const json& v) {
  if (auto r = members(v, {"name", "endpoint", "deviceId"}); !r) return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto name, record_string(v, "name"));
  VPOS_TRY_ASSIGN(auto endpoint, record_string(v, "endpoint"));
  VPOS_TRY_ASSIGN(auto device, record_optional_string(v, "deviceId"));
  return EnrollBody{std::move(name), std::move(endpoint), std::move(device)};
}

Result<PairingHello> decode_hello_body(const json& v) {
  if (auto r = members(v, {"requestId", "deviceId", "name", "publicKey"}); !r) return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto request, record_string(v, "requestId"));
  VPOS_TRY_ASSIGN(auto device, record_string(v, "deviceId"));
  VPOS_TRY_ASSIGN(auto name, record_string(v, "name"));
  VPOS_TRY_ASSIGN(auto key, record_string(v, "publicKey"));
  return PairingHello{std::move(request), std::move(device), std::move(name), std::move(key)};
}

Result<PairDecisionBody> decode_pair_decision_body(const json& v) {
  if (auto r = members(v, {"requestId", "code"}); !r) return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto request, record_string(v, "requestId"));
  VPOS_TRY_ASSIGN(auto code, record_optional_string(v, "code"));
  return PairDecisionBody{std::move(request), std::move(code)};
}

Result<RecoveryEmailBody> decode_recovery_email_body(const json& v) {
  if (auto r = members(v, {"email"}); !r) return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto email, record_string(v, "email"));
  return RecoveryEmailBody{std::move(email)};
}

Result<RecoveryCodeBody> decode_recovery_code_body(const json& v) {
  if (auto r = members(v, {"email", "otp"}); !r) return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto email, record_string(v, "email"));
  VPOS_TRY_ASSIGN(auto otp, record_string(v, "otp"));
  return RecoveryCodeBody{std::move(email), std::move(otp)};
}

Result<RecoveryPinBody> decode_recovery_pin_body(const json& v) {
  if (auto r = members(v, {"resetToken", "newPin"}); !r) return std::unexpected(r.error());
  VPOS_TRY_ASSIGN(auto token, record_string(v, "resetToken"));
  VPOS_TRY_ASSIGN(auto pin, record_string(v, "newPin"));
  return RecoveryPinBody{std::move(token), std::move(pin)};
}

}  // namespace vpos
