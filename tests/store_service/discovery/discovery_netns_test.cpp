// The store's advertisement over real multicast, heard by an independent
// mDNS client (tests/fixtures/store/mdns_query.py): this program enters a
// network namespace of its own whose loopback carries multicast, runs the
// embedded responder there, and the client finds the instance, its port and
// its TXT entries in order, and a renamed store once the setting changes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "migrations/migrations.hpp"
#include "sales/writer_fixture.hpp"
#include "store_service/server/discovery_entry.hpp"
#include "support/multicast_namespace.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

std::pair<int, std::string> query(const std::string& want = "") {
  std::string command = "python3 " VORTHANE_SOURCE_DIR
                        "/tests/fixtures/store/mdns_query.py _vorthane-store._tcp.local. 90 '" +
                        want + "'";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {-1, ""};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  return {::pclose(p), out};
}

TEST(StoreDiscoveryOnTheLan, AClientHearsTheStoreAndItsNewName) {
  TempDir dir;
  {
    SqliteDb db = open_test_db(dir / "pos.db");
    ASSERT_TRUE(run_migrations(db.get()));
    set_setting(db.get(), "store_name", "Corner shop");
  }
  PoolOptions options;
  options.path = dir / "pos.db";
  auto pool = ConnectionPool::open(options);
  ASSERT_TRUE(pool);
  ::setenv("VORTHANE_MDNS_EMBEDDED", "1", 1);
  ::setenv("HOSTNAME", "main-pc", 1);
  ::unsetenv("COMPUTERNAME");
  const std::string id = "0190aaaa-0000-7000-8000-00000000cafe";
  auto discovery = start_store_discovery(*pool, id, 43211, std::chrono::seconds(1));
  ASSERT_TRUE(discovery);
  struct Stop {
    std::shared_ptr<StoreDiscovery> d;
    ~Stop() { stop_store_discovery(d); }
  } stop{discovery};

  auto [rc, heard] = query();
  ASSERT_EQ(rc, 0) << heard;
  json entry = json::parse(heard);
  EXPECT_EQ(entry["instance"], "V-" + store_tag(id));
  EXPECT_EQ(entry["port"], 43211);
  EXPECT_EQ(entry["txt"],
            json::parse(R"([["store_id",")" + id + R"("],["name","Corner shop"],["pc","main-pc"],["protocol","1"]])"));

  {
    SqliteDb db = open_test_db(dir / "pos.db");
    set_setting(db.get(), "store_name", "Corner shop 2");
  }
  auto [renamed_rc, renamed] = query("name=Corner shop 2");
  EXPECT_EQ(renamed_rc, 0) << renamed;
}

}  // namespace

int main(int argc, char** argv) {
  if (!vpos::testing::enter_multicast_namespace()) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
