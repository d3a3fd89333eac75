// JSON <-> SQLite conversions shared by the frontend transaction and the
// shell's SQL facility, so both see values alike.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "common/canonical_json.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace vpos {

// Binds values (a JSON array) to "$1", "$2", ... ("$1" is the first element);
// a value with no "$N" in the statement binds by position ("?", "?N", ":a").
// null -> NULL, string -> text, integer in the signed 64-bit range ->
// integer, boolean -> 1/0, other number -> double, array/object -> compact
// JSON text. An integer above the signed 64-bit range is refused rather than
// bound inexactly, unless the caller's values follow JSON's own number model
// (the store engine's, where such a number is a double already) and ask for
// it as a double.
enum class OversizedIntegers { refuse, bind_as_double };
Result<> bind_json_values(sqlite3_stmt* stmt, const json& values,
                          OversizedIntegers oversized = OversizedIntegers::refuse);

// The position in sql after white space and "--" and "/* */" comments from i on.
size_t skip_sql_blank(std::string_view sql, size_t i);

// Prepares sql, which must hold exactly one statement (white space and
// comments may follow it). Failures: SQLite's text, "the query holds no SQL
// statement", "only one SQL statement is allowed per call".
Result<SqliteStmtPtr> prepare_single_statement(sqlite3* db, std::string_view sql);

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
