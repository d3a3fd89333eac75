#include "common/sql_statements.hpp"

namespace vpos {

namespace sql_detail {

Result<Stmt> once(sqlite3* db, std::string_view label, std::string_view sql) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return sql_failure(label, st.error());
  return st;
}

Result<std::optional<std::string>> first_text(Stmt& st, std::string_view label) {
  auto row = sql_step(st, label);
  std::optional<std::string> value = row && *row ? st.opt_text(0) : std::nullopt;
  st.reset();
  if (!row) return std::unexpected(std::move(row).error());
  return value;
}

Result<std::optional<int64_t>> first_int(Stmt& st, std::string_view label) {
  auto row = sql_step(st, label);
  std::optional<int64_t> value = row && *row ? st.opt_int64(0) : std::nullopt;
  st.reset();
  if (!row) return std::unexpected(std::move(row).error());
  return value;
}

}  // namespace sql_detail

}  // namespace vpos
