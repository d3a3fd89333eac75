// A store data directory for the store tests, and the shop databases they
// put in it: a migrated database with the rows a test names, encrypted with
// this machine's secret as pos.db.enc (how a stopped store or a standalone
// PC leaves it).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "db_crypto/crypto.hpp"
#include "common/durable_write.hpp"
#include "migrations/migrations.hpp"
#include "store_service/server/service.hpp"
#include "support/temp_dir.hpp"

namespace vpos::testing {

inline constexpr const char* kTs = "2026-01-01T00:00:00.000Z";

inline void sql(sqlite3* db, const std::string& text) {
  auto r = sqlite_exec(db, text);
  ASSERT_TRUE(r) << text << "\n" << r.error().message;
}

inline int64_t sql_int(sqlite3* db, const std::string& text) {
  auto v = sqlite_query_int(db, text);
  EXPECT_TRUE(v) << text << "\n" << (v ? "" : v.error().message);
  return v && *v ? **v : -1;
}

inline std::string sql_text(sqlite3* db, const std::string& text) {
  auto v = sqlite_query_text(db, text);
  EXPECT_TRUE(v) << text;
  return v && *v ? **v : std::string("<null>");
}

inline void add_employee(sqlite3* db, const std::string& id, const std::string& role = "admin") {
  sql(db, "INSERT INTO employees (id, full_name, pin_hash, role, active, created_at, updated_at) VALUES ('" + id +
              "', 'Employee " + id + "', 'x', '" + role + "', 1, '" + kTs + "', '" + kTs + "')");
}

inline void add_shift(sqlite3* db, const std::string& id, const std::string& employee, const std::string& status) {
  sql(db,
      "INSERT INTO shifts (id, employee_id, opened_at, opening_float, status, created_at, updated_at, "
      "terminal_id) VALUES ('" +
          id + "', '" + employee + "', '" + kTs + "', 0, '" + status + "', '" + kTs + "', '" + kTs + "', 'legacy')");
}

inline void add_sale(sqlite3* db, const std::string& id, int64_t receipt_no, const std::string& shift,
                     const std::string& employee) {
  sql(db,
      "INSERT INTO sales (id, receipt_no, shift_id, employee_id, subtotal, total, created_at, updated_at) "
      "VALUES ('" +
          id + "', " + std::to_string(receipt_no) + ", '" + shift + "', '" + employee + "', 0, 0, '" + kTs + "', '" +
          kTs + "')");
}

inline void add_product(sqlite3* db, const std::string& id, const std::string& title) {
  sql(db,
      "INSERT INTO products (id, sku, title, selling_price, cost_price, stock_qty_milli, stock_base_qty_milli, "
      "created_at, updated_at) VALUES ('" +
          id + "', 'sku-" + id + "', '" + title + "', 500, 250, 0, 0, '" + kTs + "', '" + kTs + "')");
}

// A migrated database built by seed, placed in dir as pos.db.enc.
inline void write_shop_image(const std::filesystem::path& dir, const std::function<void(sqlite3*)>& seed) {
  std::filesystem::create_directories(dir);
  TempDir work;
  auto path = work / "shop.db";
  {
    auto db = sqlite_open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    sql(db->get(), "PRAGMA foreign_keys = ON");
    auto m = run_migrations(db->get());
    ASSERT_TRUE(m) << m.error().message;
    if (seed) seed(db->get());
  }
  auto bytes = read_whole_file(path);
  ASSERT_TRUE(bytes);
  auto image = encrypt_with_secret(machine_uid(), *bytes);
  ASSERT_TRUE(image);
  ASSERT_TRUE(write_new_file(dir / "pos.db.enc", *image));
}

// The program's arguments for dir; more come first, so that a listen
// address among them wins over the default one here.
inline std::vector<std::string> store_args(const std::filesystem::path& dir, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"vorthane-store"};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back("--store-data-dir=" + dir.string());
  args.push_back("--store-listen=127.0.0.1:43299");
  return args;
}

// The start-up up to serving: directory, recovery, pool, migrations,
// identity, main register, initial copy. The lock is held while the result
// lives.
struct StartedStore {
  StartedStore(PreparedStore&& p, OpenedStore&& o) : prepared(std::move(p)), opened(std::move(o)) {}
  PreparedStore prepared;
  OpenedStore opened;
  ~StartedStore() {
    if (opened.pool) opened.pool->close();
  }
};

inline Result<std::unique_ptr<StartedStore>> start_store(const std::vector<std::string>& args) {
  VPOS_TRY_ASSIGN(auto prepared, prepare_store_directory(args));
  StoreRunInputs in{args, prepared.dir, prepared.dir / "pos.db", prepared.listen, prepared.secret, nullptr};
  VPOS_TRY_ASSIGN(auto opened, open_store_database(in));
  auto s = std::make_unique<StartedStore>(std::move(prepared), std::move(opened));
  return s;
}

// A started store, stopped as the process would stop it: the pool closed,
// checkpoint, verified encryption, plaintext removed.
inline void stop_store(std::unique_ptr<StartedStore> s) {
  s->opened.pool->close();
  auto r = store_database_at_rest(s->prepared.dir, s->prepared.secret);
  ASSERT_TRUE(r) << r.error().message;
}

}  // namespace vpos::testing
