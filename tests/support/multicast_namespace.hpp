// Puts the whole test program in a network namespace of its own whose
// loopback is up and carries multicast, so mDNS can be browsed and
// announced there without anything leaving the machine. Call it first in
// main, before any thread starts: unshare moves only the calling thread.
// Falls back to a user namespace where the program lacks the right to make
// a network namespace directly. Returns false after printing why.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vpos::testing {

inline bool enter_multicast_namespace() {
  if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::perror("unshare network namespace");
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
            (ifr.ifr_flags |= IFF_UP | IFF_MULTICAST, ioctl(fd, SIOCSIFFLAGS, &ifr)) == 0;
  if (!up) std::perror("bring loopback up with multicast");
  if (fd >= 0) close(fd);
  return up;
}

}  // namespace vpos::testing
