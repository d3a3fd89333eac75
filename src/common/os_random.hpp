// Bytes from the operating system's secure random source (getrandom, blocking
// until the pool is ready). The error text is the OS cause alone (strerror),
// for the caller to wrap.
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/error.hpp"

namespace vpos {

inline Result<> fill_os_random(uint8_t* out, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(out + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    got += size_t(n);
  }
  return {};
}

}  // namespace vpos
