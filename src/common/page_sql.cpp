#include "common/page_sql.hpp"

#include <string_view>

namespace vpos {

namespace {

int authorize_page_sql(void*, int action, const char*, const char* name, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH: return SQLITE_DENY;
    case SQLITE_FUNCTION:
      if (name && (sqlite3_stricmp(name, "fts3_tokenizer") == 0 || sqlite3_stricmp(name, "load_extension") == 0))
        return SQLITE_DENY;
      return SQLITE_OK;
    default: return SQLITE_OK;
  }
}

}  // namespace

void confine_page_sql(sqlite3* db) { sqlite3_set_authorizer(db, authorize_page_sql, nullptr); }

// SQLite tells a refused action by its code, a refused function only by its
// own message.
bool page_sql_refused(sqlite3* db) {
  constexpr std::string_view kFunctionRefused = "not authorized to use function:";
  return (sqlite3_errcode(db) & 0xff) == SQLITE_AUTH ||
         std::string_view(sqlite3_errmsg(db)).starts_with(kFunctionRefused);
}

std::string page_sql_error(sqlite3* db) {
  if (page_sql_refused(db)) return kPageSqlRefused;
  return sqlite3_errmsg(db);
}

}  // namespace vpos
