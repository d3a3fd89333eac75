// Typed reads of result columns for the sale writer and its snapshots: a
// column that does not hold the type asked for fails instead of being
// converted, so a damaged row is never read as a plausible amount.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace vpos::sales_detail {

inline const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

inline std::unexpected<Error> column_mismatch(const Stmt& s, int col, const char* wanted) {
  const char* name = sqlite3_column_name(s.raw(), col);
  return fail(std::string("mismatched types; column \"") + (name ? name : "?") + "\" holds " +
              storage_class_name(sqlite3_column_type(s.raw(), col)) + ", expected " + wanted);
}

inline Result<int64_t> column_int(const Stmt& s, int col) {
  if (sqlite3_column_type(s.raw(), col) != SQLITE_INTEGER) return column_mismatch(s, col, "INTEGER");
  return s.int64(col);
}

inline Result<std::string> column_text(const Stmt& s, int col) {
  if (sqlite3_column_type(s.raw(), col) != SQLITE_TEXT) return column_mismatch(s, col, "TEXT");
  return s.text(col);
}

inline Result<std::optional<std::string>> column_opt_text(const Stmt& s, int col) {
  int t = sqlite3_column_type(s.raw(), col);
  if (t == SQLITE_NULL) return std::optional<std::string>();
  if (t != SQLITE_TEXT) return column_mismatch(s, col, "TEXT or NULL");
  return std::optional<std::string>(s.text(col));
}

inline Result<std::optional<int64_t>> column_opt_int(const Stmt& s, int col) {
  int t = sqlite3_column_type(s.raw(), col);
  if (t == SQLITE_NULL) return std::optional<int64_t>();
  if (t != SQLITE_INTEGER) return column_mismatch(s, col, "INTEGER or NULL");
  return std::optional<int64_t>(s.int64(col));
}

}  // namespace vpos::sales_detail
