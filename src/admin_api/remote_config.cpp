/*
 * Fetches configuration from the maker API, reduces each answer to a checked JSON shape, and posts
 * the heartbeat. The fetching commands go through fetch_config_json; flags and announcements then
 * pass through read_list with one reader per element, while the kill switch checks its single
 * object itself. Readers copy only the fields they know, so other members of an answer are
 * dropped. A failed call or a malformed answer ends in the command's neutral value, not in an
 * error.
 */
#include "admin_api/remote_config.hpp"

#include "admin_api/device_digest.hpp"

#include <cstdint>
#include <limits>

namespace vpos {
namespace {

// A missing key and an explicit null both give null and succeed. Any other non-text value returns
// false, on which the callers here reject the whole object.
bool text_or_null(const json& obj, const char* key, json& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    out = nullptr;
    return true;
  }
  if (!it->is_string()) return false;
  out = *it;
  return true;
}

bool required_text(const json& obj, const char* key, json& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = *it;
  return true;
}

std::optional<json> read_feature_flag(const json& v) {
  if (!v.is_object()) return std::nullopt;
  json key;
  if (!required_text(v, "key", key)) return std::nullopt;
  auto enabled = v.find("enabled");
  if (enabled == v.end() || !enabled->is_boolean()) return std::nullopt;
  auto pct = v.find("rollout_pct");
  // Whole numbers only: 12.5, -1 and anything above 2^32 - 1 are invalid.
  if (pct == v.end() || !pct->is_number_integer()) return std::nullopt;
  // The JSON library keeps unsigned and signed integers apart, so each kind gets its own range
  // check: 4294967295 passes, 4294967296 is refused, and -1 is caught by the signed branch.
  if (pct->is_number_unsigned()) {
    if (pct->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  } else if (pct->get<std::int64_t>() < 0 || pct->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return json{{"key", key}, {"enabled", *enabled}, {"rollout_pct", pct->get<std::uint64_t>()}};
}

std::optional<json> read_announcement(const json& v) {
  if (!v.is_object()) return std::nullopt;
  json id, product, title, body, severity;
  if (!required_text(v, "id", id) || !required_text(v, "product", product) || !required_text(v, "title", title) ||
      !text_or_null(v, "body", body) || !required_text(v, "severity", severity))
    return std::nullopt;
  return json{{"id", id}, {"product", product}, {"title", title}, {"body", body}, {"severity", severity}};
}

// A failed fetch, a wrong shape and a refused element give the same empty array as a list that
// really is empty; the caller cannot tell them apart. Elements read before a refused one are
// discarded with it.
template <class Reader>
json read_list(const std::string& url, const char* list_key, const ApiCallOptions& options, Reader read) {
  auto value = fetch_config_json(url, options);
  if (!value || !value->is_object()) return json::array();
  auto it = value->find(list_key);
  if (it == value->end() || !it->is_array()) return json::array();
  json out = json::array();
  for (const auto& element : *it) {
    auto item = read(element);
    if (!item) return json::array();
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

Result<json> fetch_config_json(const std::string& url, const ApiCallOptions& options) {
  VPOS_TRY_ASSIGN(auto reply, api_get(url, options));
  // Redirects are not followed, so a 3xx answer passes this check and its own body goes to the
  // parser.
  if (reply.status >= 400) return fail("HTTP " + std::to_string(reply.status));
  return parse_json_strict(reply.body);
}

// Each problem falls back to open, so an unreachable service does not block the program. This
// covers the side fields too: {"blocked": true, "reason": 5} gives {"blocked": false}, because the
// reason is not text.
Result<json> check_kill_switch_cmd(const std::string& product, const std::string& version, const MakerApi& api) {
  const json open = json{{"blocked", false}};
  std::string url = api.base_url + "/api/config/check?product=" + url_encode_query_value(product) +
                    "&version=" + url_encode_query_value(version);
  auto value = fetch_config_json(url, api.call);
  if (!value || !value->is_object()) return open;
  auto blocked = value->find("blocked");
  if (blocked == value->end() || !blocked->is_boolean()) return open;
  json reason, min_version, max_version;
  if (!text_or_null(*value, "reason", reason) || !text_or_null(*value, "min_version", min_version) ||
      !text_or_null(*value, "max_version", max_version))
    return open;
  return json{{"blocked", *blocked}, {"reason", reason}, {"min_version", min_version}, {"max_version", max_version}};
}

Result<json> fetch_feature_flags_cmd(const std::string& product, const MakerApi& api) {
  return read_list(api.base_url + "/api/config/flags?product=" + url_encode_query_value(product), "flags", api.call,
                   read_feature_flag);
}

Result<json> fetch_announcements_cmd(const std::string& product, const MakerApi& api) {
  return read_list(api.base_url + "/api/config/announcements?product=" + url_encode_query_value(product),
                   "announcements", api.call, read_announcement);
}

// Waits for the POST to end although its outcome is dropped, so a slow server holds up the calling
// thread.
Result<json> send_heartbeat_cmd(const std::string& product, const std::string& version, const std::string& os,
                                const std::optional<std::string>& os_version, const std::string& device_hash,
                                const std::string& machine_id, const MakerApi& api) {
  (void)device_hash;  // the page's value is the raw identifier at best; never sent
  json payload = {{"product", product},
                  {"version", version},
                  {"os", os},
                  {"os_version", os_version ? json(*os_version) : json(nullptr)},
                  {"device_hash", heartbeat_device_hash(machine_id)}};
  (void)api_post_json(api.base_url + "/api/telemetry/heartbeat", payload.dump(), api.call);
  return json(nullptr);
}

std::string heartbeat_device_hash(std::string_view machine_id) {
  // Without this check, all PCs with an empty identifier would share one digest that looks like a
  // real device.
  if (machine_id.empty()) return "unknown";
  return machine_id_digest("vorthanepos/heartbeat-device-hash/v1", machine_id).value_or("unknown");
}

}  // namespace vpos
