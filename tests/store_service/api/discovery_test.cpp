// What the store advertises on the LAN, built from its id, the store name
// setting and the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "store_service/server/discovery_entry.hpp"

using namespace vpos;

namespace {

// The tests build an advertisement with store_service_description and inspect its fields, without
// any network traffic. Env sets or clears a variable for one scope, and txt looks up a value by
// key. The environment belongs to the whole process, so the Env objects must be alive when the
// description is built.
struct Env {
  const char* name;
  std::optional<std::string> saved;
  // The old value is copied before the change, since setenv may invalidate the pointer from
  // getenv. A null value clears the variable.
  Env(const char* n, const char* value) : name(n) {
    if (const char* v = std::getenv(n)) saved = v;
    if (value) ::setenv(n, value, 1);
    else ::unsetenv(n);
  }
  ~Env() {
    if (saved) ::setenv(name, saved->c_str(), 1);
    else ::unsetenv(name);
  }
};

// The marker keeps a missing key apart from an empty value, which one case below expects.
std::string txt(const MdnsService& s, const std::string& key) {
  for (const auto& [k, v] : s.txt)
    if (k == key) return v;
  return "<absent>";
}

TEST(StoreDiscovery, TheAdvertisementNamesTheStoreItsNameAndThePc) {
  Env computer("COMPUTERNAME", nullptr), host("HOSTNAME", nullptr);
  const std::string id = "0190aaaa-0000-7000-8000-000000000001";
  MdnsService s = store_service_description(id, std::string("Corner shop"), 43200);
  EXPECT_EQ(s.type, "_vorthane-store._tcp.local.");
  EXPECT_EQ(s.instance, "V-" + store_tag(id));
  EXPECT_EQ(store_tag(id).size(), 12u);
  EXPECT_EQ(store_tag(id).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.host, "vorthane-store-" + store_tag(id) + ".local.");
  EXPECT_EQ(s.port, 43200);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.txt) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"store_id", "name", "pc", "protocol"}));
  EXPECT_EQ(txt(s, "store_id"), id);
  EXPECT_EQ(txt(s, "name"), "Corner shop");
  EXPECT_EQ(txt(s, "pc"), "Vorthane PC");
  EXPECT_EQ(txt(s, "protocol"), "1");
  // Stable for one store, different for another.
  EXPECT_EQ(store_service_description(id, std::nullopt, 1).instance, s.instance);
  // The ids differ only in their last digit, so a tag cut from the front of the id would fail
  // here.
  EXPECT_NE(store_service_description("0190aaaa-0000-7000-8000-000000000002", std::nullopt, 1).instance, s.instance);
}

TEST(StoreDiscovery, NamesAreCutByCharactersAndFallBack) {
  static const std::string sixty(60, 'c');
  struct Case {
    std::optional<std::string> store_name;
    const char* computer;
    const char* host;
    std::string name, pc;
  } cases[] = {
      {std::nullopt, nullptr, "till-1", "Vorthane", "till-1"},
      {std::string(""), "", "till-1", "", ""},  // set, even empty, wins
      {std::string(70, 'n'), sixty.c_str(), nullptr, std::string(60, 'n'), std::string(50, 'c')},
  };
  for (const Case& c : cases) {
    Env computer("COMPUTERNAME", c.computer), host("HOSTNAME", c.host);
    MdnsService s = store_service_description("id", c.store_name, 1);
    EXPECT_EQ(txt(s, "name"), c.name);
    EXPECT_EQ(txt(s, "pc"), c.pc);
  }
  // Sixty Arabic letters are 120 bytes: the cut counts characters.
  std::string arabic;
  // Seventy letters are 140 bytes; cutting at 60 bytes would leave only thirty of them.
  for (int i = 0; i < 70; ++i) arabic += "\u0645";
  EXPECT_EQ(txt(store_service_description("id", arabic, 1), "name").size(), 120u);
}

}  // namespace
