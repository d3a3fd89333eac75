// The statement chores every module repeats over sqlite.hpp, in one place:
// prepare (the connection's kept statement, or one for this call), bind a
// list of values, step one row or to the end, read the first value.
//
// Failures are worded "<label>: <SQLite's text>", the label naming the step
// as the caller's own failures do. An empty label (kNoLabel) passes SQLite's
// text up unchanged, for a caller whose own caller words the failure.
//
// Values bind in order from the first parameter ("$1", "?1" or "?"), each
// through Stmt::bind: text, integers, doubles, nullptr and an empty optional
// as NULL.
//
// Statements come in two forms. Given a StatementCache, the statement is the
// cache's kept one for that SQL text (prepared once, handed out reset and
// unbound): use it wherever the code runs once per sale, command or round.
// Given a bare sqlite3*, the statement is prepared for this one call and
// finalized when the caller lets it go.
//
// A statement left on a row keeps a read open. sql_text and sql_int reset
// the kept statement once they have its value; after sql_row or sql_step the
// caller reads what it needs and resets it (or lets the cache's reset_all, or
// the next hand-out, do so before the unit of work ends); a statement of one
// call ends when the caller lets it go.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"

namespace vpos {

// The label that passes SQLite's text up unchanged.
inline constexpr std::string_view kNoLabel;

// The steps a sale runs dozens of times are inline, so that they cost it
// nothing over calling the cache and the statement directly.

// "<label>: <cause>", or the cause itself for an empty label.
inline std::unexpected<Error> sql_failure(std::string_view label, const Error& cause) {
  if (label.empty()) return std::unexpected(cause);
  return wrap(label, cause);
}

// true: a row is ready; false: the statement is done.
inline Result<bool> sql_step(Stmt& st, std::string_view label) {
  auto r = st.step();
  if (!r) return sql_failure(label, r.error());
  return r;
}

// Steps to the end, ignoring rows.
inline Result<> sql_run(Stmt& st, std::string_view label) {
  auto r = st.run();
  if (!r) return sql_failure(label, r.error());
  return {};
}

namespace sql_detail {
inline Result<Stmt*> kept(StatementCache& sc, std::string_view label, std::string_view sql) {
  auto st = sc.get(sql);
  if (!st) return sql_failure(label, st.error());
  return st;
}
Result<Stmt> once(sqlite3* db, std::string_view label, std::string_view sql);
// The first column of the next row (nullopt without a row or for NULL); the
// statement is reset after it.
Result<std::optional<std::string>> first_text(Stmt& st, std::string_view label);
Result<std::optional<int64_t>> first_int(Stmt& st, std::string_view label);
}  // namespace sql_detail

// The kept statement for sql, bound to args.
template <class... A>
Result<Stmt*> sql_prepare(StatementCache& sc, std::string_view label, std::string_view sql, const A&... args) {
  VPOS_TRY_ASSIGN(Stmt * st, sql_detail::kept(sc, label, sql));
  st->bind_all(args...);
  return st;
}

// A statement prepared for this call, bound to args.
template <class... A>
Result<Stmt> sql_prepare(sqlite3* db, std::string_view label, std::string_view sql, const A&... args) {
  VPOS_TRY_ASSIGN(Stmt st, sql_detail::once(db, label, sql));
  st.bind_all(args...);
  return st;
}

// The kept statement for sql, bound to args and stepped once: on its first
// row, or nullptr when there is none.
template <class... A>
Result<Stmt*> sql_row(StatementCache& sc, std::string_view label, std::string_view sql, const A&... args) {
  VPOS_TRY_ASSIGN(Stmt * st, sql_prepare(sc, label, sql, args...));
  VPOS_TRY_ASSIGN(bool row, sql_step(*st, label));
  return row ? st : nullptr;
}

// A statement prepared for this call, bound to args and stepped once: on its
// first row, or nullopt when there is none.
template <class... A>
Result<std::optional<Stmt>> sql_row(sqlite3* db, std::string_view label, std::string_view sql, const A&... args) {
  VPOS_TRY_ASSIGN(Stmt st, sql_prepare(db, label, sql, args...));
  VPOS_TRY_ASSIGN(bool row, sql_step(st, label));
  if (!row) return std::optional<Stmt>();
  return std::optional<Stmt>(std::move(st));
}

// Prepares, binds and runs sql to the end.
template <class... A>
Result<> sql_run(StatementCache& sc, std::string_view label, std::string_view sql, const A&... args) {
  VPOS_TRY_ASSIGN(Stmt * st, sql_prepare(sc, label, sql, args...));
  return sql_run(*st, label);
}
template <class... A>
Result<> sql_run(sqlite3* db, std::string_view label, std::string_view sql, const A&... args) {
  VPOS_TRY_ASSIGN(Stmt st, sql_prepare(db, label, sql, args...));
  return sql_run(st, label);
}

// The first column of the first row: nullopt without a row or for NULL.
template <class... A>
Result<std::optional<std::string>> sql_text(StatementCache& sc, std::string_view label, std::string_view sql,
                                            const A&... args) {
  VPOS_TRY_ASSIGN(Stmt * st, sql_prepare(sc, label, sql, args...));
  return sql_detail::first_text(*st, label);
}
template <class... A>
Result<std::optional<std::string>> sql_text(sqlite3* db, std::string_view label, std::string_view sql,
                                            const A&... args) {
  VPOS_TRY_ASSIGN(Stmt st, sql_prepare(db, label, sql, args...));
  return sql_detail::first_text(st, label);
}
template <class... A>
Result<std::optional<int64_t>> sql_int(StatementCache& sc, std::string_view label, std::string_view sql,
                                       const A&... args) {
  VPOS_TRY_ASSIGN(Stmt * st, sql_prepare(sc, label, sql, args...));
  return sql_detail::first_int(*st, label);
}
template <class... A>
Result<std::optional<int64_t>> sql_int(sqlite3* db, std::string_view label, std::string_view sql, const A&... args) {
  VPOS_TRY_ASSIGN(Stmt st, sql_prepare(db, label, sql, args...));
  return sql_detail::first_int(st, label);
}

}  // namespace vpos
