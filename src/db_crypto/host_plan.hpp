// store-main.json: the HostPlan that marks a PC as (becoming) the main PC of
// a store. Plain compact JSON with exactly two members in this order:
// "version" (an unsigned 8-bit integer, written 1; any other value is
// refused) and "adopt" (true when the PC held local business data when it
// was set up, so its store server takes that data over). Read strictly:
// both members required, no other member, none twice. Created once with
// create_store_file and never rewritten.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vpos {

inline constexpr const char* kStoreMainFile = "store-main.json";

struct HostPlan {
  bool adopt = false;
  bool operator==(const HostPlan&) const = default;
};

// {"version":1,"adopt":<adopt>}
std::string encode_host_plan(const HostPlan& plan);
// Failures: the strict parser's texts, "invalid type: expected an object",
// "unknown field `x`", "missing field `x`", "invalid type: field `x` ...",
// "unsupported host plan version N".
Result<HostPlan> decode_host_plan(std::string_view text);

// Reads <dir>/store-main.json; "Read store configuration: " + cause.
Result<HostPlan> read_host_plan(const std::filesystem::path& dir);

}  // namespace vpos
