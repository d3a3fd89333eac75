// Which resolved services become listed stores, fed to the one function
// that decides it; the browse itself over real multicast is in
// discovery_netns_test.cpp.
#include <gtest/gtest.h>

#include "store_client/discovery.hpp"

namespace vpos {
namespace {

// Builds resolved mDNS events in memory and checks what store_from_resolved makes of them, with no
// network. resolved() fills in a service that is acceptable but for its TXT entries, and each
// argument after them replaces one of its parts. The first test covers which services are listed,
// the second how TXT entries become the fields of a DiscoveredStore and its JSON.
MdnsEvent resolved(std::vector<std::pair<std::string, std::string>> txt,
                   std::vector<std::string> ipv4 = {"192.168.1.50"}, uint16_t port = 43200) {
  MdnsEvent e;
  e.kind = MdnsEvent::Kind::Resolved;
  e.type = kStoreServiceType;
  e.fullname = "V-0123456789ab._vorthane-store._tcp.local.";
  e.host = "vorthane-store-0123456789ab.local.";
  e.ipv4 = std::move(ipv4);
  // An IPv6 address is in each event, so passing an empty IPv4 list gives the IPv6-only case.
  e.ipv6 = {"fe80::1"};
  e.port = port;
  e.txt = std::move(txt);
  return e;
}

const std::vector<std::pair<std::string, std::string>> kFull = {
    {"store_id", "s-1"}, {"name", "Corner shop"}, {"pc", "Front desk"}, {"protocol", "1"}};

TEST(StoreDiscovery, OnlyProtocolOneStoresWithAPrivateIpv4AddressAreListed) {
  auto listed = store_from_resolved(resolved(kFull));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (DiscoveredStore{"s-1", "Corner shop", "Front desk", "192.168.1.50:43200"}));

  struct Case {
    const char* what;
    MdnsEvent event;
  };
  // An event with protocol 1 and no other entry is listed in the next test, so the missing names
  // in these rows are not why they are skipped.
  const Case skipped[] = {
      {"protocol 2", resolved({{"store_id", "s"}, {"protocol", "2"}})},
      {"no protocol", resolved({{"store_id", "s"}, {"name", "n"}})},
      {"protocol with spaces", resolved({{"protocol", " 1"}})},
      {"protocol without a value", resolved({{"protocol", ""}})},
      {"IPv6 only", resolved(kFull, {})},
      {"public address", resolved(kFull, {"8.8.8.8"})},
      {"port 0", resolved(kFull, {"192.168.1.50"}, 0)},
  };
  for (const Case& c : skipped) EXPECT_FALSE(store_from_resolved(c.event)) << c.what;

  // Whichever address the set yields first is the one used.
  auto first = store_from_resolved(resolved(kFull, {"10.0.0.9", "192.168.1.50"}, 5000));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->endpoint, "10.0.0.9:5000");
  EXPECT_FALSE(store_from_resolved(resolved(kFull, {"8.8.8.8", "192.168.1.50"}))) << "only the first address counts";
}

TEST(StoreDiscovery, TxtKeysIgnoreCaseAndDefaultsApplyOnlyWhenAbsent) {
  auto upper =
      store_from_resolved(resolved({{"STORE_ID", "s-1"}, {"Name", "Shop"}, {"PC", "Till"}, {"Protocol", "1"}}));
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, (DiscoveredStore{"s-1", "Shop", "Till", "192.168.1.50:43200"}));

  auto bare = store_from_resolved(resolved({{"protocol", "1"}}));
  ASSERT_TRUE(bare);
  // Without TXT entries the pc falls back to the host name less its final dot and the name to a
  // fixed text, while the store id has no default and stays empty.
  EXPECT_EQ(*bare, (DiscoveredStore{"", "Vorthane", "vorthane-store-0123456789ab.local", "192.168.1.50:43200"}));

  // Present without a value, or not UTF-8: empty text, not the default.
  auto empty = store_from_resolved(resolved({{"store_id", ""}, {"name", ""}, {"pc", "\xff\xfe"}, {"protocol", "1"}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (DiscoveredStore{"", "", "", "192.168.1.50:43200"}));

  // The first entry of a key counts, whatever the case of the later one.
  auto twice =
      store_from_resolved(resolved({{"name", "First"}, {"NAME", "Second"}, {"protocol", "1"}, {"Protocol", "2"}}));
  // Had the later Protocol counted, its 2 would have dropped the store altogether.
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->name, "First");

  auto arabic = store_from_resolved(resolved({{"name", "\u0628\u0642\u0627\u0644\u0629"}, {"protocol", "1"}}));
  ASSERT_TRUE(arabic);
  EXPECT_EQ(arabic->name, "\u0628\u0642\u0627\u0644\u0629");

  // Compared as text, so the member order is fixed too.
  EXPECT_EQ(discovered_stores_json({*upper}).dump(),
            R"([{"storeId":"s-1","name":"Shop","pc":"Till","endpoint":"192.168.1.50:43200"}])");
}

}  // namespace
}  // namespace vpos
