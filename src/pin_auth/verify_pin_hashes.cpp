#include "pin_auth/verify_pin_hashes.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace vpos {

unsigned pin_check_workers(size_t hashes) {
  unsigned cores = 0;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = unsigned(CPU_COUNT(&allowed));
  if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
  return unsigned(std::min<size_t>({size_t(cores), size_t(kMaxPinCheckWorkers), std::max<size_t>(hashes, 1)}));
}

std::vector<bool> verify_pin_hashes(std::string_view normalized_pin, std::span<const std::string_view> phcs) {
  // Flags as bytes: each worker writes its own entries, and a vector<bool>'s
  // entries share words.
  std::vector<uint8_t> verified(phcs.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < phcs.size();)
      verified[i] = verify_pin_hash(normalized_pin, phcs[i]) ? 1 : 0;
  };
  std::vector<std::jthread> helpers;
  const unsigned workers = pin_check_workers(phcs.size());
  try {
    for (unsigned w = 1; w < workers; ++w) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: those started and this one share the rest.
  }
  work();
  helpers.clear();  // joins them
  return std::vector<bool>(verified.begin(), verified.end());
}

bool verifies_any(std::string_view normalized_pin, std::span<const std::string> phcs) {
  std::vector<std::string_view> views(phcs.begin(), phcs.end());
  auto verified = verify_pin_hashes(normalized_pin, views);
  return std::find(verified.begin(), verified.end(), true) != verified.end();
}

}  // namespace vpos
