// Canonical JSON: compact, object keys in ascending byte order at every depth.
//
// The one place native code turns JSON into text for records that are hashed,
// compared or synced. nlohmann::json keeps object members in a std::map whose
// std::string ordering is byte order, so dump() without indentation is already
// canonical; this header names that contract so callers do not depend on it
// by accident.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vpos {

using json = nlohmann::json;

std::string canonical_json(const json& value);

// Parses text strictly: one JSON value, no trailing data, and no object with a
// repeated key (a second "amount" must never silently win). Failure texts are
// "Invalid JSON: <reason>" (the reason in our own words: where the text went
// wrong, never the JSON library's message) and "Duplicate JSON key: <key>".
// With max_depth,
// a value nested deeper (the outermost array or object is depth 1) fails
// with "Invalid JSON: nesting too deep".
Result<json> parse_json_strict(std::string_view text, std::size_t max_depth = std::numeric_limits<std::size_t>::max());

}  // namespace vpos
