#include "common/ids.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace vpos {
namespace {

std::mutex g_mutex;
uint64_t g_last_ms = 0;
// 74 bits of "random" tail kept as rand_a (12 bits) and rand_b (62 bits).
uint64_t g_rand_a = 0;
uint64_t g_rand_b = 0;

void fresh_random(uint64_t& a, uint64_t& b) {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("Secure random source failed");
  a = ((uint64_t(buf[0]) << 8) | buf[1]) & 0x0FFF;
  b = 0;
  for (int i = 2; i < 10; ++i) b = (b << 8) | buf[i];
  // Leave head-room so an increment within one millisecond does not wrap.
  b &= 0x1FFFFFFFFFFFFFFFULL;
}

}  // namespace

std::string new_record_id() {
  uint64_t now = uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint64_t ms, a, b;
  {
    std::lock_guard lock(g_mutex);
    if (now > g_last_ms) {
      g_last_ms = now;
      fresh_random(g_rand_a, g_rand_b);
    } else {
      // Same or earlier millisecond: count on from the last identifier.
      if (++g_rand_b > 0x3FFFFFFFFFFFFFFFULL) {
        g_rand_b = 0;
        if (++g_rand_a > 0x0FFF) {
          g_rand_a = 0;
          ++g_last_ms;
        }
      }
    }
    ms = g_last_ms;
    a = g_rand_a;
    b = g_rand_b;
  }
  uint64_t hi = (ms << 16) | (0x7ULL << 12) | a;
  uint64_t lo = (0x2ULL << 62) | b;
  char out[37];
  std::snprintf(out, sizeof out, "%08x-%04x-%04x-%04x-%012llx", unsigned(hi >> 32), unsigned((hi >> 16) & 0xFFFF),
                unsigned(hi & 0xFFFF), unsigned(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return std::string(out, 36);
}

}  // namespace vpos

namespace vpos {
namespace {

bool hex_run(std::string_view s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

bool is_uuid_text(std::string_view s) {
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) return hex_run(s, 0, 32);
  if (s.size() != 36) return false;
  size_t at = 0;
  for (size_t group : {8, 4, 4, 4, 12}) {
    if (!hex_run(s, at, group)) return false;
    at += group;
    if (at < 36 && s[at++] != '-') return false;
  }
  return true;
}

}  // namespace vpos
