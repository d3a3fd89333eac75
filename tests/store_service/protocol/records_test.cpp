// The records a register and its store exchange, and the address form of
// the listen option and the endpoints.
#include <gtest/gtest.h>

#include "store_service/protocol/command_request.hpp"
#include "store_service/protocol/register_connection.hpp"
#include "store_service/protocol/socket_address.hpp"

using namespace vpos;

namespace {
// The six values differ from one another, so a decoder that swapped two members could not give
// back an equal record. The line breaks in the certificate must survive being escaped in JSON and
// read again.
const RegisterConnection kRecord{"0193b7e2-0000-7000-8000-000000000001",
                                 "legacy",
                                 "0193b7e2-0000-7000-8000-000000000002",
                                 std::string(64, 'a'),
                                 "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n",
                                 "127.0.0.1:43200"};
}

TEST(RegisterConnection, EncodesInMemberOrderAndReadsBack) {
  std::string text = encode_register_connection(kRecord);
  // Reading back by name would not notice a changed member order, so the text itself is checked at
  // both ends.
  EXPECT_TRUE(
      text.starts_with(R"({"storeId":"0193b7e2-0000-7000-8000-000000000001","registerId":"legacy","deviceId":)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("endpoint":"127.0.0.1:43200"})")) << text;
  EXPECT_EQ(*decode_register_connection(text), kRecord);
  // The same six strings as an array, in member order.
  json array = json::array({kRecord.store_id, kRecord.register_id, kRecord.device_id, kRecord.credential,
                            kRecord.certificate_pem, kRecord.endpoint});
  // The array carries no names, so only the position tells which string belongs to which member.
  EXPECT_EQ(*decode_register_connection(array.dump()), kRecord);
}

TEST(RegisterConnection, StrictReading) {
  json base = json::parse(encode_register_connection(kRecord));
  // Each call changes its own copy of the valid record, so a case differs from it by that one
  // change and no case affects the next.
  auto with = [&](auto change) {
    json v = base;
    change(v);
    return v.dump();
  };
  std::string endpoint_twice = encode_register_connection(kRecord);
  // A json object holds one value per key, so the repeated member has to be spliced into the text.
  // Inserting at size() - 1 puts it just before the closing brace.
  endpoint_twice.insert(endpoint_twice.size() - 1, R"(,"endpoint":"10.0.0.1:1")");
  struct Case {
    std::string what, text;
  };
  std::vector<Case> cases = {
      {"a seventh member", with([](json& v) { v["name"] = "x"; })},
      {"endpoint twice", endpoint_twice},
      {"a member missing", with([](json& v) { v.erase("credential"); })},
      {"a member not a string", with([](json& v) { v["endpoint"] = 43200; })},
      {"five strings", json::array({"a", "b", "c", "d", "e"}).dump()},
      {"not an object", "\"x\""},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_register_connection(c.text)) << c.what;
}

TEST(RegisterConnection, CredentialHashIsOverTheText) {
  // SHA-256 of the 64 characters "aa…a", not of the 32 bytes 0xaa.
  EXPECT_EQ(credential_hash(std::string(64, 'a')), "ffe8a749c5b6390a5b2666ae597075757d17cd074e3855e09343db0ccaecc88b");
  // Decoding the 64 characters as hex would give exactly these 32 bytes, so equal hashes would
  // mean the credential had been decoded first.
  EXPECT_NE(credential_hash(std::string(64, 'a')), credential_hash(std::string(32, '\xaa')));
}

TEST(CommandRequest, StrictReadingAndCanonicalText) {
  auto r = decode_command_request(
      R"({"args":[{"b":1,"a":{"d":2,"c":3}},"x"],"command":"sales.commitSale","operationId":"0193b7e2-1"})");
  ASSERT_TRUE(r);
  // The top-level members come out in a fixed order and object keys sorted at every depth, while
  // array elements keep their places: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1},
  // and "x" stays second.
  EXPECT_EQ(canonical_command_request(*r),
            R"({"operationId":"0193b7e2-1","command":"sales.commitSale","args":[{"a":{"c":3,"d":2},"b":1},"x"]})");
  struct Case {
    std::string what, text, error;
  };
  // Each text has a single fault, because the exact message is compared and a second fault would
  // make it depend on which is found first.
  std::vector<Case> cases = {
      {"no args", R"({"operationId":"1","command":"c"})", "missing field `args`"},
      {"args not an array", R"({"operationId":"1","command":"c","args":{}})",
       "invalid type: field `args` must be an array"},
      {"an unknown member", R"({"operationId":"1","command":"c","args":[],"x":1})", "unknown field `x`"},
      {"a member twice", R"({"operationId":"1","command":"c","command":"d","args":[]})", "Duplicate JSON key: command"},
      {"operation id not text", R"({"operationId":1,"command":"c","args":[]})",
       "invalid type: field `operationId` must be a string"},
  };
  for (const auto& c : cases) {
    auto d = decode_command_request(c.text);
    // This has to end the test on a wrongly accepted text, since the next line reads the error.
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error().message, c.error) << c.what;
  }
}

TEST(SocketAddress, Forms) {
  struct Case {
    std::string text;
    bool ok;
    uint16_t port = 0;
  };
  // Port 0 is accepted, and 65536 is one more than uint16_t holds. An IPv6 address needs its
  // brackets, as the last group of fe80::1:43200 could equally belong to the address. Host names
  // are refused, not resolved.
  std::vector<Case> cases = {
      {"127.0.0.1:43200", true, 43200},
      {"0.0.0.0:1", true, 1},
      {"[fe80::1]:43200", true, 43200},
      {"[::]:0", true, 0},
      {"192.168.1.20", false},
      {"localhost:43200", false},
      {"store.local:43200", false},
      {"fe80::1:43200", false},
      {"[fe80::1]43200", false},
      {"1.2.3.4:65536", false},
      {"1.2.3.4:", false},
      {"1.2.3.4:+80", false},
      {" 1.2.3.4:80", false},
      {"01.2.3.4:80", false},
      {"1.2.3:80", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto a = parse_socket_address(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    // A refused text has no port to read, and one accepted by mistake has already failed the check
    // above.
    if (a && c.ok) {
      EXPECT_EQ(a->port, c.port) << c.text;
    }
  }
  EXPECT_TRUE(parse_socket_address("[fe80::1]:43200")->v6);
  // The brackets belong to the written form only and are not kept in the address.
  EXPECT_EQ(parse_socket_address("[fe80::1]:43200")->ip, "fe80::1");
}
