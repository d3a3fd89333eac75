#include "lan_sync/lan_time.hpp"

#include "common/time.hpp"

namespace vpos {

std::string lan_now() { return format_rfc3339_offset(std::chrono::system_clock::now()); }
std::string lan_time_after(std::chrono::seconds s) {
  return format_rfc3339_offset(std::chrono::system_clock::now() + s);
}

std::optional<std::chrono::system_clock::time_point> lan_time_of(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  using namespace std::chrono;
  // The clock's range ends in 2262: later stamps are "after any now".
  constexpr long long kLimit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (parsed->first >= kLimit) return system_clock::time_point::max();
  if (parsed->first <= -kLimit) return system_clock::time_point::min();
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(parsed->first) + nanoseconds(parsed->second)));
}

}  // namespace vpos
