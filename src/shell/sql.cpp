#include "shell/sql.hpp"

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "common/page_path.hpp"
#include "common/page_sql.hpp"
#include "shell/runtime.hpp"

namespace vpos::shell {

namespace {

struct Database {
  std::mutex mutex;  // one statement at a time; taken inside the file fence
  SqliteDb db;
  bool closed = false;  // by the page, by re-encryption or exit: statements fail
};

void close_database(Database& d) {
  std::lock_guard l(d.mutex);
  d.db = SqliteDb{};
  d.closed = true;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Database>> open;
  // The lock outlives the registry's place in its fence (members end in
  // reverse order), whichever thread lets go of the registry last.
  std::shared_ptr<DbLock> lock;
  DbLock::KeptConnection fence;  // the facility's place in DbLock's fence

  // Takes the databases out (all of them, or the one named) and closes them.
  void close(const std::string& key) {
    std::map<std::string, std::shared_ptr<Database>> closing;
    {
      std::lock_guard lock(mutex);
      if (key.empty()) closing.swap(open);
      else if (auto it = open.find(key); it != open.end()) {
        closing.emplace(*it);
        open.erase(it);
      }
    }
    // Each waits for a statement still running on it.
    for (auto& [k, d] : closing) close_database(*d);
  }
};

bool only_space_or_comments(const char* tail) {
  const char* p = tail;
  while (*p) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ';') {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* end = std::strstr(p + 2, "*/");
      if (!end) return false;
      p = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

struct Prepared {
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt{nullptr, sqlite3_finalize};
};

Result<Prepared> prepare(sqlite3* db, const std::string& query, const json& values) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), static_cast<int>(query.size()), &raw, &tail) != SQLITE_OK)
    return fail(page_sql_error(db));
  Prepared p;
  p.stmt.reset(raw);
  if (!raw) return fail("The query has no statement");
  if (tail && !only_space_or_comments(tail)) return fail("Only one statement can run per call");
  if (!values.is_null() && !values.is_array()) return fail("Query values must be an array");
  int expected = sqlite3_bind_parameter_count(raw);
  int given = values.is_array() ? static_cast<int>(values.size()) : 0;
  if (given != expected)
    return fail("The query takes " + std::to_string(expected) + " values but " + std::to_string(given) + " were given");
  for (int i = 0; i < given; ++i) {
    const json& v = values[static_cast<std::size_t>(i)];
    int rc;
    // "$N" takes the N-th value wherever it stands in the text (SQLite
    // numbers named parameters by first appearance, so "SET a = $2 WHERE
    // b = $1" must not bind by position); "?" takes the values in order.
    int idx = i + 1;
    std::string name = "$" + std::to_string(idx);
    if (int named = sqlite3_bind_parameter_index(raw, name.c_str()); named != 0) idx = named;
    switch (v.type()) {
      case json::value_t::null: rc = sqlite3_bind_null(raw, idx); break;
      case json::value_t::boolean: rc = sqlite3_bind_int64(raw, idx, v.get<bool>() ? 1 : 0); break;
      case json::value_t::number_integer: rc = sqlite3_bind_int64(raw, idx, v.get<std::int64_t>()); break;
      case json::value_t::number_unsigned: {
        std::uint64_t u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return fail("Query value " + std::to_string(idx) + " is out of range");
        rc = sqlite3_bind_int64(raw, idx, static_cast<std::int64_t>(u));
        break;
      }
      case json::value_t::number_float: rc = sqlite3_bind_double(raw, idx, v.get<double>()); break;
      case json::value_t::string: {
        const std::string& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text(raw, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        break;
      }
      default: {
        std::string s = v.dump();
        rc = sqlite3_bind_text(raw, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
    }
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db));
  }
  return p;
}

json column_value(sqlite3_stmt* s, int c) {
  switch (sqlite3_column_type(s, c)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(s, c);
    case SQLITE_FLOAT: return sqlite3_column_double(s, c);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, c));
      json bytes = json::array();
      for (int i = 0, n = sqlite3_column_bytes(s, c); i < n; ++i) bytes.push_back(p[i]);
      return bytes;
    }
    default: return nullptr;
  }
}

std::string text_arg(const json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return {};
}

}  // namespace

Result<json> sql_select(sqlite3* db, const std::string& query, const json& values) {
  auto p = prepare(db, query, values);
  if (!p) return std::unexpected(p.error());
  sqlite3_stmt* s = p->stmt.get();
  json rows = json::array();
  int n = sqlite3_column_count(s);
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(page_sql_error(db));
    json row = json::object();
    for (int c = 0; c < n; ++c) row[sqlite3_column_name(s, c)] = column_value(s, c);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<json> sql_execute(sqlite3* db, const std::string& query, const json& values) {
  auto p = prepare(db, query, values);
  if (!p) return std::unexpected(p.error());
  for (;;) {
    int rc = sqlite3_step(p->stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(page_sql_error(db));
  }
  return json::array({sqlite3_changes64(db), sqlite3_last_insert_rowid(db)});
}

Facility sql_facility(SqlOpener open, std::shared_ptr<DbLock> lock, SqlFiles files) {
  auto registry = std::make_shared<Registry>();
  registry->lock = lock;
  auto opener = std::make_shared<SqlOpener>(std::move(open));
  // Re-encryption, restore and exit close every connection of the facility
  // under the write side; the page loads the database again afterwards.
  registry->fence = lock->keep_connection([weak = std::weak_ptr<Registry>(registry)] {
    if (auto r = weak.lock()) r->close({});
  });
  return {"sql", [registry, opener, lock, files](App&, Invocation& inv) {
            const std::string& c = inv.command;
            if (c != "shell:sql.load" && c != "shell:sql.execute" && c != "shell:sql.select" && c != "shell:sql.close")
              return false;
            spawn_blocking([registry, opener, lock, files, c, args = inv.args, r = inv.responder] {
              std::string key = text_arg(args, "db");
              if (c == "shell:sql.close") {
                registry->close(key);
                return r->resolve(nullptr);
              }
              // Every load and statement holds the file fence's shared side,
              // so none runs while re-encryption, restore or exit replaces or
              // removes pos.db. It runs beside a sale or a frontend
              // transaction: SQLite's own locking orders them, and a read
              // sees what was committed (the transaction's own statements
              // never wait for one of these).
              auto fenced = lock->enter_fence();
              if (lock->closed_for_good()) return r->reject("The database is closed: the application is exiting");
              if (c == "shell:sql.load") {
                constexpr std::string_view kPrefix = "sqlite:";
                if (!key.starts_with(kPrefix)) return r->reject("The database must be given as sqlite:<path>");
                // What SQLite opens is the resolved path: no link left in it
                // can lead elsewhere between the check and the open.
                auto path = resolve_page_path(key.substr(kPrefix.size()), files.protected_dir, files.database);
                if (!path) return r->reject(path.error().message);
                {
                  std::lock_guard l(registry->mutex);
                  if (registry->open.contains(key)) return r->resolve(key);
                }
                auto db = (*opener)(*path);
                if (!db) return r->reject(db.error().message);
                confine_page_sql(db->get());
                auto d = std::make_shared<Database>();
                d->db = std::move(*db);
                std::lock_guard l(registry->mutex);
                registry->open.try_emplace(key, std::move(d));
                return r->resolve(key);
              }
              std::shared_ptr<Database> d;
              {
                std::lock_guard l(registry->mutex);
                auto it = registry->open.find(key);
                if (it != registry->open.end()) d = it->second;
              }
              if (!d) return r->reject("Database " + key + " is not loaded");
              std::string query = text_arg(args, "query");
              json values = args.is_object() && args.contains("values") ? args["values"] : json::array();
              std::lock_guard l(d->mutex);
              // Closed after this call found it: the statement must not run
              // on a connection whose file may already be gone.
              if (d->closed) return r->reject("Database " + key + " is closed");
              auto out = c == "shell:sql.select" ? sql_select(d->db.get(), query, values)
                                                 : sql_execute(d->db.get(), query, values);
              if (!out) return r->reject(out.error().message);
              r->resolve(*out);
            });
            return true;
          }};
}

}  // namespace vpos::shell
