// A migrated shop database (in WAL mode) for the LAN sync tests, with small helpers to
// seed rows and read them back.
#pragma once

#include <stdexcept>
#include <string>

#include "common/sqlite.hpp"
#include "common/stmt_cache.hpp"
#include "migrations/migrations.hpp"
#include "support/temp_dir.hpp"

namespace vpos::testing {

// dir is declared before db, so db is destroyed first, while the TempDir object still exists. The
// helpers throw when SQL fails, with the statement in the message, so a bad seed ends the test at
// its cause.
struct Shop {
  TempDir dir;
  SqliteDb db;
  Shop(const char* terminal_id = "0190aaaa-0000-7000-8000-00000000000a") {
    db = std::move(*sqlite_open(dir / "pos.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    // WAL, as the shop's database runs: a host's open snapshot reads beside its writers.
    exec("PRAGMA journal_mode = WAL");
    if (auto m = run_migrations(db.get()); !m) throw std::runtime_error(m.error().message);
    // Both settings are plain UPDATEs, so they have to follow the migrations: with no such row
    // they would change nothing and raise no error.
    exec(std::string("UPDATE settings SET value = '") + terminal_id + "' WHERE key = 'terminal_id'");
    exec("UPDATE settings SET value = '1' WHERE key = 'terminal_code'");
  }
  void exec(const std::string& sql) {
    if (auto r = sqlite_exec(db.get(), sql); !r) throw std::runtime_error(r.error().message + " in " + sql);
  }
  std::string text(const std::string& sql) {
    auto v = sqlite_query_text(db.get(), sql);
    if (!v) throw std::runtime_error(v.error().message + " in " + sql);
    return v->value_or("<null>");
  }
  int64_t num(const std::string& sql) {
    auto v = sqlite_query_int(db.get(), sql);
    if (!v) throw std::runtime_error(v.error().message + " in " + sql);
    // An empty result becomes a number no count can give, so it is not mistaken for 0.
    return v->value_or(-999999);
  }
  // Quantities are in thousandths: a base of 5000 is five pieces. Both stock columns start equal.
  // Without a child, both package columns are NULL and child_qty is ignored.
  void product(const std::string& id, int64_t base, const char* child = nullptr, int64_t child_qty = 0,
               const char* unit = "piece") {
    exec(
        "INSERT INTO products(id, sku, title, unit, stock_qty_milli, stock_base_qty_milli, package_child_product_id, "
        "package_child_qty_milli, created_at, updated_at) VALUES ('" +
        id + "', 'sku-" + id + "', '" + id + "', '" + unit + "', " + std::to_string(base) + ", " +
        std::to_string(base) + ", " + (child ? "'" + std::string(child) + "'" : "NULL") + ", " +
        (child ? std::to_string(child_qty) : "NULL") + ", '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
};

}  // namespace vpos::testing
