// What a joining register reads from outside: pairing replies (the body of
// the store's info, greeting and result answers), the pending join it kept
// on disk, the resolved mDNS services of discovery and the endpoints typed
// into the setup screen. The first byte picks the reader. Whatever decodes
// must encode to itself; a normalised endpoint must normalise to itself; a
// listed store's endpoint must be one the join accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store_client/discovery.hpp"
#include "store_client/join.hpp"

using namespace vpos;

namespace {

JoinIntent sample_intent() {
  JoinIntent intent;
  intent.endpoint = "192.168.1.50:43200";
  intent.hello = {"0190aaaa-0000-7000-8000-000000000001", "0190aaaa-0000-7000-8000-000000000002", "Till",
                  std::string(64, 'a')};
  intent.private_key = std::string(64, 'b');
  intent.connection = {"store-1", "", "", "", "pem", intent.endpoint};
  intent.host_public = "0900000000000000000000000000000000000000000000000000000000000000";
  return intent;
}

// "<ipv4>\n<port>\n<key=value>\n..." as one resolved service.
MdnsEvent service_from(std::string_view text) {
  MdnsEvent e;
  e.kind = MdnsEvent::Kind::Resolved;
  e.host = "h.local.";
  size_t line = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view part = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line == 0) {
      if (!part.empty()) e.ipv4.emplace_back(part);
    } else if (line == 1) {
      e.port = uint16_t(std::strtoul(std::string(part).c_str(), nullptr, 10));
    } else {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) e.txt.emplace_back(std::string(part), "");
      else e.txt.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
    }
    ++line;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto reply = read_pairing_response(StoreHttpReply{200, std::string(text)});
      if (!reply) break;
      (void)read_pairing_info(reply->body);
      (void)open_paired_identity(sample_intent(), reply->body);
      break;
    }
    case 1: {
      auto intent = decode_join_intent(text);
      if (!intent) break;
      const std::string encoded = encode_join_intent(*intent);
      auto again = decode_join_intent(encoded);
      if (!again || !(*again == *intent) || encode_join_intent(*again) != encoded) std::abort();
      (void)pairing_challenge(*intent);
      break;
    }
    case 2: {
      auto store = store_from_resolved(service_from(text));
      if (!store) break;
      auto endpoint = parse_store_endpoint(store->endpoint);
      if (!endpoint || *endpoint != store->endpoint) std::abort();
      (void)discovered_stores_json({*store}).dump();
      break;
    }
    case 3: {
      auto endpoint = parse_store_endpoint(text);
      if (!endpoint) break;
      auto again = parse_store_endpoint(*endpoint);
      if (!again || *again != *endpoint) std::abort();
      break;
    }
  }
  return 0;
}
