#include "migrations/migrations.hpp"

#include <set>

#include "common/sqlite.hpp"

namespace vpos {
namespace {

constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE IF NOT EXISTS _migrations (version INTEGER PRIMARY KEY,description TEXT,applied_at "
    "TEXT DEFAULT (datetime('now')))";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// True when the text holds nothing but white space and comments.
bool is_blank_sql(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (is_space(s[i])) {
      ++i;
    } else if (s.compare(i, 2, "--") == 0) {
      size_t eol = s.find('\n', i);
      if (eol == std::string_view::npos) return true;
      i = eol + 1;
    } else if (s.compare(i, 2, "/*") == 0) {
      size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

void push_statement(std::vector<std::string>& out, std::string_view piece) {
  if (is_blank_sql(piece)) return;
  std::string_view s = trim(piece);
  if (!s.empty() && s.back() == ';') s.remove_suffix(1);
  s = trim(s);
  if (!s.empty()) out.emplace_back(s);
}

std::unexpected<Error> migration_error(std::string_view prefix, int64_t version, std::string_view suffix,
                                       const Error& cause) {
  std::string label(prefix);
  label += std::to_string(version);
  label += suffix;
  return wrap(label, cause);
}

void abandon(sqlite3* db) {
  // A failed statement may already have ended the transaction (SQLITE_FULL,
  // SQLITE_IOERR); only roll back one that is still open.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace

std::vector<std::string> split_sql_statements(std::string_view sql) {
  // SQLite's own completeness test decides where a statement ends: it knows
  // quotes, comments and that a trigger ends only at "; END;", so a CASE ...
  // END inside a trigger body does not end the trigger.
  std::vector<std::string> out;
  size_t start = 0;
  std::string candidate;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != ';') continue;
    candidate.assign(sql.substr(start, i + 1 - start));
    if (!sqlite3_complete(candidate.c_str())) continue;
    push_statement(out, candidate);
    start = i + 1;
  }
  // An unfinished last statement is kept so that executing it reports
  // SQLite's own error instead of being dropped silently.
  if (start < sql.size()) push_statement(out, sql.substr(start));
  return out;
}

Result<int> run_migrations(sqlite3* db) { return run_migrations(db, schema_migrations()); }

Result<int> run_migrations(sqlite3* db, std::span<const Migration> migrations) {
  if (auto r = sqlite_exec(db, kCreateMigrationsTable); !r) return wrap("Create migrations table", r.error());

  std::set<int64_t> applied;
  {
    auto st = Stmt::prepare(db, "SELECT version FROM _migrations ORDER BY version");
    if (!st) return wrap("Read migrations", st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return wrap("Read migrations", row.error());
      if (!*row) break;
      applied.insert(st->int64(0));
    }
  }

  int count = 0;
  for (const Migration& m : migrations) {
    if (applied.contains(m.version)) continue;

    if (auto r = sqlite_exec(db, "BEGIN"); !r) return migration_error("Migration v", m.version, " begin", r.error());

    for (const std::string& statement : split_sql_statements(m.sql)) {
      if (auto r = sqlite_exec(db, statement); !r) {
        abandon(db);
        return migration_error("Migration v", m.version, "", r.error());
      }
    }

    {
      auto st = Stmt::prepare(db, "INSERT INTO _migrations (version, description) VALUES ($1, $2)");
      Result<> r = st ? st->bind(1, m.version).bind(2, m.description).run() : Result<>(std::unexpected(st.error()));
      if (!r) {
        abandon(db);
        return migration_error("Record migration v", m.version, "", r.error());
      }
    }

    if (auto r = sqlite_exec(db, "COMMIT"); !r) {
      abandon(db);
      return migration_error("Migration v", m.version, " commit", r.error());
    }
    applied.insert(m.version);
    ++count;
  }
  return count;
}

Result<> rebuild_fts_after_vacuum(sqlite3* db) {
  if (auto r = sqlite_exec(db, "INSERT INTO products_fts(products_fts) VALUES('rebuild')"); !r)
    return wrap("Rebuild product search index", r.error());
  return {};
}

}  // namespace vpos
