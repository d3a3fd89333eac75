// Reading fixed JSON records: an object whose members are known in advance.
// Every record of the store protocol refuses a member it does not know and a
// member given twice (the strict parser refuses the latter), and names the
// member at fault in its failure text.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/canonical_json.hpp"
#include "common/error.hpp"

namespace vpos {

// value must be an object whose members all appear in known:
// "invalid type: expected an object", "unknown field `x`".
Result<> check_record_members(const json& value, std::initializer_list<std::string_view> known);

// A required text member: "missing field `x`", "invalid type: field `x` must be a string".
Result<std::string> record_string(const json& object, std::string_view name);

// An optional text member: absent and null are both "none".
Result<std::optional<std::string>> record_optional_string(const json& object, std::string_view name);

}  // namespace vpos
