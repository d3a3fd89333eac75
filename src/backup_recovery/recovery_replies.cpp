/*
 * Turns an HTTP status and body into either a start session or a poll verdict. Both readers parse
 * JSON without exceptions and treat missing or wrongly typed fields as ordinary failures with a
 * message for the user. The poll reader also handles the backup key, so it clears the reply text
 * and the decoded bytes as it goes.
 */
#include "backup_recovery/recovery_replies.hpp"

#include <openssl/crypto.h>

#include "common/base64.hpp"
#include "common/canonical_json.hpp"

namespace vpos {

namespace {

bool is_device_code(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A missing or non-text code gives an empty string, which matches none of the known codes.
std::string code_of(const json& body) {
  if (body.is_object())
    if (auto it = body.find("code"); it != body.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// Returns a copy, or JSON null when the field is absent. Null is not a string and equals no status
// text, so callers need no separate test for absence.
json member(const json& body, const char* key) {
  if (!body.is_object()) return json();
  auto it = body.find(key);
  return it == body.end() ? json() : *it;
}

PollVerdict failed(std::string text) {
  PollVerdict v;
  v.kind = PollVerdict::Fail;
  v.failure = std::move(text);
  return v;
}

// OPENSSL_cleanse is used because a plain memset on memory that is not read again may be optimised
// away.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

Result<StartSession> read_start_reply(std::uint16_t status, std::string_view text) {
  json body = json::parse(text, nullptr, false);
  // Tested before the status, so an HTML error page sent with a 502 is reported as not being JSON.
  if (body.is_discarded()) return fail("Invalid account recovery response: the reply is not JSON");
  if (status < 200 || status > 299) {
    const std::string code = code_of(body);
    if (code == "backup_recovery_unavailable")
      return fail("Account backup recovery is not available yet. Try again later.");
    if (code == "rate_limited") return fail("Too many account recovery requests. Try again later.");
    return fail("Could not start account backup recovery.");
  }
  json code = member(body, "device_code");
  if (!is_device_code(code)) return fail("Invalid account recovery session");
  json url = member(body, "verify_url");
  if (!url.is_string()) return fail("Account recovery response did not include a sign-in link");
  return StartSession{code.get<std::string>(), url.get<std::string>()};
}

PollVerdict read_poll_reply(std::uint16_t status, std::string& text, std::string_view backup_id) {
  json body = json::parse(text, nullptr, false);
  // Done before the first branch, so the caller's text is cleared whatever the verdict.
  wipe(text);
  // A 503 ends the flow only when it carries the known code. Any other 503 returns the default
  // verdict, whose kind is Retry, as do the remaining 5xx answers and 429.
  if (status == 503) {
    if (!body.is_discarded() && code_of(body) == "backup_recovery_unavailable")
      return failed("Account backup recovery is temporarily unavailable.");
    return {};
  }
  if ((status >= 500 && status <= 599) || status == 429) return {};
  if (status < 200 || status > 299) return failed("Account backup approval could not be checked.");
  if (body.is_discarded()) return failed("Invalid account recovery result: the reply is not JSON");
  // A status that is missing or not text fails each comparison and ends as unknown.
  const json state = member(body, "status");
  if (state == "pending") return {};
  if (state == "denied") return failed("The account backup request was denied.");
  if (state == "expired") return failed("The account backup request expired. Start again.");
  if (state != "approved") return failed("Account backup approval has an unknown status.");

  const json id = member(body, "backup_id");
  // The comparison is by exact text, so the same UUID in another letter case is refused.
  if (!id.is_string() || id.get_ref<const std::string&>() != backup_id)
    return failed("Account approval was for a different backup.");
  // Looked up in body directly, because member would return a second copy of the key.
  auto key_it = body.find("backup_key");
  if (key_it == body.end() || !key_it->is_string()) return failed("The approved account did not provide a backup key");
  // Taken out of the parsed reply, so no copy of the key stays behind in it.
  std::string key_text = std::move(key_it->get_ref<std::string&>());
  auto decoded = decode_base64_strict(key_text);
  wipe(key_text);
  PollVerdict v;
  // The exact size is required so that the copy below fills v.key completely and cannot run past
  // it. Bytes of the wrong length are wiped too, as they may still be part of a key.
  if (!decoded || decoded->size() != v.key.size()) {
    if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
    return failed("Invalid account backup key");
  }
  std::copy(decoded->begin(), decoded->end(), v.key.begin());
  OPENSSL_cleanse(decoded->data(), decoded->size());
  v.kind = PollVerdict::Approved;
  return v;
}

}  // namespace vpos
