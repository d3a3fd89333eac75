// Reading a resolved advert: the register it names, from its TXT entries.
#include "lan_sync/discovery.hpp"

#include "common/ascii.hpp"

namespace vpos {

namespace {

const std::string* txt_value(const MdnsEvent& e, std::string_view key) {
  for (const auto& [k, v] : e.txt)
    if (ascii_lower(k) == key) return &v;
  return nullptr;
}

}  // namespace

std::optional<LanDiscoveredPeer> lan_peer_from_event(const MdnsEvent& e) {
  if (e.kind != MdnsEvent::Kind::Resolved) return std::nullopt;
  if (e.type.empty() || e.fullname.empty() || e.host.empty() || (e.ipv4.empty() && e.ipv6.empty())) return std::nullopt;
  LanDiscoveredPeer peer;
  const std::string* id = txt_value(e, "terminal_id");
  peer.terminal_id = id ? *id : "";
  const std::string* name = txt_value(e, "display_name");
  peer.display_name = name ? *name : "Vorthane register";
  const std::string* pairable = txt_value(e, "pairable");
  const std::string* role = txt_value(e, "role");
  const std::string* protocol = txt_value(e, "protocol");
  peer.pairable = pairable && *pairable == "1" && role && *role == "host" && protocol && *protocol == "1";
  if (e.ipv4.empty()) return std::nullopt;
  peer.endpoint = e.ipv4.front() + ":" + std::to_string(e.port);
  if (peer.terminal_id.empty()) return std::nullopt;
  peer.resolved_name = e.fullname;
  return peer;
}

}  // namespace vpos
