// A standalone data directory with a migrated shop database, a signed-in
// administrator and a settable clock, for the backup command tests, and a
// folder on another drive for the backups (the test program's main is
// own_mount_main.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "auto_backup/auto_backup.hpp"
#include "common/sqlite.hpp"
#include "db_crypto/connect.hpp"
#include "migrations/migrations.hpp"
#include "support/other_drive.hpp"
#include "support/temp_dir.hpp"

namespace vpos::testing {

// Builds a working shop in temporary directories and hands the backup commands what they need
// through app. The constructor creates and migrates pos.db, adds two employees, signs one in and
// points app at this object's own locks, grant and clock. Tests then change settings or now and
// read the results back, with a new connection on each call. Since app holds pointers to members
// and lambdas that capture this, the object must stay where it was built.
struct BackupShop {
  TempDir data;                      // the application data directory
  TempDir elsewhere{other_drive()};  // a folder for backups, on another drive
  DbLock db_lock;
  DataAccessGrant grant;
  BackupLock backup_lock;
  // Moves only when a test changes it. As a backup file name this start reads 20270115-080000-000.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1'800'000'000);
  BackupApp app;
  // sign_in stores this same value in the session, so it fits whoever signed in last.
  const std::optional<std::string> token = std::string("admin-token");

  BackupShop() {
    auto db = sqlite_open(data / "pos.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) throw std::runtime_error(db.error().message);
    // WAL mode is kept in the database file, so later connections use it too.
    sql("PRAGMA journal_mode=WAL");
    if (!run_migrations(db->get())) throw std::runtime_error("migrations");
    sql("INSERT INTO employees (id, full_name, pin_hash, role, active, system_access, access_policy,"
        " denied_permissions, created_at, updated_at) VALUES"
        " ('e-admin', 'Mona', 'x', 'admin', 1, 1, 'role', '[]', 't', 't'),"
        " ('e-manager', 'Sami', 'x', 'manager', 1, 1, 'role', '[]', 't', 't')");
    sign_in("e-admin", "admin");
    app.app_data_dir = [this]() -> Result<std::filesystem::path> { return data.path(); };
    app.db_lock = &db_lock;
    app.grant = &grant;
    app.backup_lock = &backup_lock;
    app.clock = [this] { return now; };
  }

  void sign_in(const std::string& employee, const std::string& role) {
    // Tests also sign in from a second thread while a restore is running.
    std::lock_guard l(grant.mutex);
    grant.session = SessionIdentity{employee, role, *token};
  }

  // A failed ASSERT returns from this function only; the caller carries on.
  void sql(const std::string& text) {
    auto db = sqlite_connect(data / "pos.db");
    ASSERT_TRUE(db);
    auto r = sqlite_exec(db->get(), text);
    ASSERT_TRUE(r) << r.error().message << " in " << text;
  }

  // nullopt deletes the row, while an empty string is stored as a value.
  void set(const std::string& key, const std::optional<std::string>& value) {
    if (value)
      sql("INSERT INTO settings(key, value) VALUES ('" + key + "', '" + *value +
          "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    else sql("DELETE FROM settings WHERE key = '" + key + "'");
  }

  // A failed read gives nullopt, just like a missing setting.
  std::optional<std::string> setting(const std::string& key) {
    auto db = sqlite_connect(data / "pos.db");
    auto v = read_backup_setting(db->get(), key);
    return v ? *v : std::nullopt;
  }

  AutoBackupStatus status() {
    auto db = sqlite_connect(data / "pos.db");
    return *read_auto_backup_settings(db->get());
  }

  int64_t epoch() const { return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(); }
};

}  // namespace vpos::testing
