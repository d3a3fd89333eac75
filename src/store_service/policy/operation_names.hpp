// Operation names checked against the command policy table at compile time.
//
// C++ code that singles out business operations by name (the register's
// recovery reads and draft saves) writes each one as store_operation("area.op"),
// or store_operation_suffix(".op") where it matches the operation in any area.
// The call is evaluated while the file compiles, against the very table both
// programs embed (command_policy.json, which the bundle build keeps equal to
// the command map), so an operation renamed or dropped there stops the build
// at the line that still names it, with a call to
// not_an_operation_of_the_command_policy_table() in the error.
#pragma once

#include <string_view>

namespace vpos {

namespace operation_names_detail {

// The table text: compact JSON, one row ["area.op",permission,mutation] each.
inline constexpr std::string_view kPolicyText =
#include "store_service/policy/command_policy_text.inc"
    ;

// Not constexpr: reaching it makes the calling constant evaluation fail.
inline void not_an_operation_of_the_command_policy_table() {}

// Whether some command of the table is `name` (whole) or ends with it.
consteval bool in_table(std::string_view name, bool whole) {
  const std::string_view text = kPolicyText;
  for (size_t at = text.find("[\""); at != std::string_view::npos; at = text.find("[\"", at + 1)) {
    const size_t begin = at + 2, close = text.find('"', begin);
    if (close == std::string_view::npos) return false;
    const std::string_view command = text.substr(begin, close - begin);
    if (whole ? command == name : command.ends_with(name)) return true;
  }
  return false;
}

}  // namespace operation_names_detail

// `name` itself, once it is a command of the policy table; a compile error
// otherwise.
consteval std::string_view store_operation(std::string_view name) {
  using namespace operation_names_detail;
  if (!in_table(name, true)) not_an_operation_of_the_command_policy_table();
  return name;
}

// `suffix` (".operation") itself, once some command of the policy table ends
// with it; a compile error otherwise.
consteval std::string_view store_operation_suffix(std::string_view suffix) {
  using namespace operation_names_detail;
  if (!in_table(suffix, false)) not_an_operation_of_the_command_policy_table();
  return suffix;
}

}  // namespace vpos
