// Tiny shop databases for the life-cycle tests: a settings table and an items
// table, in WAL mode.
#pragma once

#include <filesystem>
#include <string>

#include "common/sqlite.hpp"
#include "helpers.hpp"

namespace vpos::testing {

inline SqliteDb open_create(const std::filesystem::path& p) {
  auto db = sqlite_open(p, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) throw std::runtime_error(db.error().message);
  return std::move(*db);
}

inline void exec(sqlite3* db, const std::string& sql) {
  auto r = sqlite_exec(db, sql);
  if (!r) throw std::runtime_error(r.error().message + " in " + sql);
}

inline void make_shop_db(const std::filesystem::path& p, int items) {
  auto db = open_create(p);
  exec(db.get(),
       "PRAGMA journal_mode=WAL; CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);"
       "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);");
  for (int i = 1; i <= items; ++i) exec(db.get(), "INSERT INTO items(name) VALUES('item " + std::to_string(i) + "')");
}

// Number of items, or -1 when the file is not a readable shop database.
inline long item_count(const std::filesystem::path& p) {
  auto db = sqlite_open(p, SQLITE_OPEN_READONLY);
  if (!db) return -1;
  auto n = sqlite_query_int(db->get(), "SELECT COUNT(*) FROM items");
  if (!n || !*n) return -1;
  return long(**n);
}

// Writes the image of a shop database with `items` rows as pos.db.enc in dir.
inline void make_image(const std::filesystem::path& dir, const std::string& secret, int items) {
  auto staging = dir / "staging.db";
  make_shop_db(staging, items);
  {
    auto db = open_create(staging);
    exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  auto enc = encrypt_with_secret(secret, read_bytes(staging));
  write_bytes(dir / "pos.db.enc", *enc);
  std::filesystem::remove(staging);
}

// Leaves pos.db and a pos.db-wal holding `in_wal` committed but not yet
// checkpointed rows in dir (a crash while running), with `in_db` rows in the
// main file.
inline void make_crashed_db(const std::filesystem::path& dir, int in_db, int in_wal) {
  auto staging = dir / "staging";
  std::filesystem::create_directory(staging);
  make_shop_db(staging / "pos.db", in_db);
  auto db = open_create(staging / "pos.db");
  exec(db.get(), "PRAGMA wal_autocheckpoint=0; PRAGMA wal_checkpoint(TRUNCATE);");
  for (int i = 0; i < in_wal; ++i) exec(db.get(), "INSERT INTO items(name) VALUES('late')");
  for (auto n : {"pos.db", "pos.db-wal", "pos.db-shm"})
    std::filesystem::copy_file(staging / n, dir / n, std::filesystem::copy_options::overwrite_existing);
  db.reset();
  std::filesystem::remove_all(staging);
}

// The bytes pos.db in dir holds once its pos.db-wal (if any) is folded in,
// worked out on a copy so dir is left as it is.
inline Bytes checkpointed_bytes(const std::filesystem::path& dir) {
  auto staging = dir / "staging";
  std::filesystem::create_directory(staging);
  std::filesystem::copy_file(dir / "pos.db", staging / "pos.db");
  if (std::filesystem::exists(dir / "pos.db-wal"))
    std::filesystem::copy_file(dir / "pos.db-wal", staging / "pos.db-wal");
  {
    auto db = open_create(staging / "pos.db");
    exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  auto bytes = read_bytes(staging / "pos.db");
  std::filesystem::remove_all(staging);
  return bytes;
}

}  // namespace vpos::testing
