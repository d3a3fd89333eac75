#include "store_client/discovery.hpp"

#include "common/utf8.hpp"
#include "store_client/join.hpp"

namespace vpos {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_key(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return i == a.size() && !b[i];
}

// The first entry of key: its value (empty when it has none or it is not
// UTF-8), or nothing when the key is absent.
std::optional<std::string> txt_value(const MdnsEvent& e, const char* key) {
  for (const auto& [k, v] : e.txt)
    if (same_key(k, key)) return valid_utf8(v) ? v : std::string();
  return std::nullopt;
}

}  // namespace

std::optional<DiscoveredStore> store_from_resolved(const MdnsEvent& e) {
  if (txt_value(e, "protocol") != std::optional<std::string>("1")) return std::nullopt;
  if (e.ipv4.empty()) return std::nullopt;
  auto endpoint = parse_store_endpoint(e.ipv4.front() + ":" + std::to_string(e.port));
  if (!endpoint) return std::nullopt;
  DiscoveredStore store;
  store.store_id = txt_value(e, "store_id").value_or("");
  store.name = txt_value(e, "name").value_or("Vorthane");
  if (auto pc = txt_value(e, "pc")) {
    store.pc = *pc;
  } else {
    std::string host = e.host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    store.pc = valid_utf8(host) ? host : std::string();
  }
  store.endpoint = *endpoint;
  return store;
}

nlohmann::ordered_json discovered_stores_json(const std::vector<DiscoveredStore>& stores) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const DiscoveredStore& s : stores) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["storeId"] = s.store_id;
    o["name"] = s.name;
    o["pc"] = s.pc;
    o["endpoint"] = s.endpoint;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace vpos
