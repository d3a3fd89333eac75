// Arbitrary LanEvents into apply_lan_events on a migrated in-memory
// database: each event either applies or is refused, and a refused event
// inside its own savepoint leaves nothing behind.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"
#include "lan_sync/apply_events.hpp"
#include "lan_sync/wire.hpp"

using namespace vpos;

namespace {

sqlite3* shop() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    std::vector<std::filesystem::path> files;
    for (auto& f : std::filesystem::directory_iterator(VORTHANE_MIGRATIONS_DIR))
      if (f.path().extension() == ".sql") files.push_back(f.path());
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
      std::ifstream in(f);
      std::stringstream sql;
      sql << in.rdbuf();
      if (!sqlite_exec(d, sql.str())) std::abort();
    }
    sqlite_exec(d, "UPDATE settings SET value = 'local' WHERE key = 'terminal_id'");
    sqlite_exec(d, "INSERT INTO products(id, sku, title, created_at, updated_at) VALUES ('p', 's', 'P', 't', 't')");
    return d;
  }();
  return db;
}

int64_t count(sqlite3* d, const char* sql) { return sqlite_query_int(d, sql)->value_or(0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The input is the events array of a sync message.
  auto m = read_wire_message(R"({"kind":"sync","terminal_id":"peer","last_received_seq":0,"events":)" + text + "}");
  if (!m) return 0;
  sqlite3* d = shop();
  const char* tables[] = {"SELECT COUNT(*) FROM lan_sync_inbox", "SELECT COUNT(*) FROM lan_sync_events",
                          "SELECT COUNT(*) FROM products",       "SELECT COUNT(*) FROM stock_movements",
                          "SELECT COUNT(*) FROM sales",          "SELECT COUNT(*) FROM categories"};
  StatementCache cache(d);
  sqlite_exec(d, "BEGIN");
  for (const LanEvent& e : m->events) {
    std::vector<int64_t> before;
    for (const char* t : tables) before.push_back(count(d, t));
    sqlite_exec(d, "SAVEPOINT one");
    auto r = apply_lan_events(cache, e);
    cache.reset_all();
    if (!r) {
      sqlite_exec(d, "ROLLBACK TO one");
      for (size_t i = 0; i < std::size(tables); ++i)
        if (count(d, tables[i]) != before[i]) std::abort();
    }
    sqlite_exec(d, "RELEASE one");
  }
  sqlite_exec(d, "ROLLBACK");
  return 0;
}
