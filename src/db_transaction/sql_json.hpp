// JSON <-> SQLite conversions shared by the frontend transaction and the
// shell's SQL facility, so both see values alike.
#pragma once

#include <sqlite3.h>

#include "common/canonical_json.hpp"
#include "common/error.hpp"

namespace vpos {

// Binds values (a JSON array) to "$1", "$2", ... ("$1" is the first element);
// a value with no "$N" in the statement binds by position ("?", "?N", ":a").
// null -> NULL, string -> text, integer in the signed 64-bit range ->
// integer, boolean -> 1/0, other number -> double, array/object -> compact
// JSON text. An integer above the signed 64-bit range is refused rather than
// bound inexactly.
Result<> bind_json_values(sqlite3_stmt* stmt, const json& values);

// The current row as an object keyed by column name (ascending byte order;
// of two equal names the later column wins), each value converted by its
// storage class.
Result<json> row_to_json(sqlite3_stmt* stmt);

// Steps stmt to the end, collecting rows_to_json. The first conversion error
// is returned after the statement has run; a step error as "step: cause".
struct CollectedRows {
  json rows = json::array();
  std::optional<Error> step_error;
  std::optional<Error> conversion_error;
};
CollectedRows collect_rows(sqlite3* db, sqlite3_stmt* stmt);

}  // namespace vpos
