// The LAN sync tests run in a network namespace of their own, with only
// loopback up: their registers listen on the fixed LAN sync port of several
// loopback addresses, which must not meet another test program's listener
// on 0.0.0.0 of the same port. Entered before any thread starts, so every
// thread of the process is inside it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "lan_sync/mdns_child.hpp"

int main(int argc, char** argv) {
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::perror("unshare network namespace");
    return 1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr)) != 0) {
    std::perror("bring loopback up");
    return 1;
  }
  close(fd);
  if (argc > 1 && std::string_view(argv[1]) == "--mdns-child") return vpos::testing::mdns_child_main(argc, argv);
  // A child register that already stopped must not take the test with it.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
