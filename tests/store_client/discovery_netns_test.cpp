// Store discovery over real multicast: this program enters a network
// namespace of its own whose loopback carries multicast, browses there with
// the embedded responder (nothing is found while no store runs), then
// starts the real vorthane-store on loopback and browses until the store's
// own advertisement is listed with the endpoint a join needs.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "store_client/discovery.hpp"
#include "support/temp_dir.hpp"
#include "support/multicast_namespace.hpp"

extern char** environ;

using namespace vpos;

namespace {

TEST(JoinDiscovery, NothingWithoutAStoreThenTheRunningStoreWithItsEndpoint) {
  ::setenv("VORTHANE_MDNS_EMBEDDED", "1", 1);
  ::setenv("HOSTNAME", "main-pc", 1);
  ::unsetenv("COMPUTERNAME");
  auto none = browse_store_services();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());

  vpos::testing::TempDir dir;
  std::string exe = std::string(VORTHANE_BINARY_DIR) + "/bin/vorthane-store";
  std::string data = "--store-data-dir=" + (dir / "store").string(), listen = "--store-listen=127.0.0.1:43207";
  char* argv[] = {exe.data(), data.data(), listen.data(), nullptr};
  pid_t store = -1;
  ASSERT_EQ(posix_spawn(&store, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } stop{store};

  // The store takes a moment to come up and announce itself: browse again
  // until it is heard, within a generous bound.
  std::vector<DiscoveredStore> found;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (found.empty() && std::chrono::steady_clock::now() < bound) {
    int status = 0;
    ASSERT_EQ(::waitpid(store, &status, WNOHANG), 0) << "vorthane-store exited";
    auto heard = browse_store_services();
    ASSERT_TRUE(heard) << heard.error().message;
    found = *heard;
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].endpoint, "127.0.0.1:43207");
  EXPECT_EQ(found[0].name, "Vorthane");
  EXPECT_EQ(found[0].pc, "main-pc");
  EXPECT_EQ(found[0].store_id.size(), 36u) << found[0].store_id;
}

}  // namespace

int main(int argc, char** argv) {
  if (!vpos::testing::enter_multicast_namespace()) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
