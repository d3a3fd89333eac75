// The connections page script reaches with SQL text of its own: the SQL
// facility's and the frontend transaction's.
//
// The page reads and writes the shop's tables; it never needs another
// database file, a copy of this one (in the clear, beside the encrypted
// image), an extension, or SQLite's fts3_tokenizer, which hands out the
// address of a tokenizer's native functions (one argument) and replaces it
// (two arguments: a bound value passes even where the connection refuses a
// literal, so only refusing the function closes it). confine_page_sql sets
// the one authorizer both use. It refuses, as each statement is prepared:
// - ATTACH and DETACH (VACUUM and VACUUM INTO attach their target, so they
//   are refused too);
// - the functions fts3_tokenizer and load_extension, in any form.
// Everything else is allowed. Views and triggers cannot carry those
// functions past it: SQLite runs neither of them from the schema.
#pragma once

#include <sqlite3.h>

#include <string>

namespace vpos {

inline constexpr const char* kPageSqlRefused =
    "The statement is refused: ATTACH, DETACH, VACUUM, load_extension and fts3_tokenizer do not run here";

// Sets the authorizer on db (replacing any other).
void confine_page_sql(sqlite3* db);

// True when db's last call failed because the authorizer refused the
// statement.
bool page_sql_refused(sqlite3* db);

// The error of db's last call as the page is told it: kPageSqlRefused when
// the authorizer refused the statement, otherwise SQLite's own message.
std::string page_sql_error(sqlite3* db);

}  // namespace vpos
