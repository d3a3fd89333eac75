// The products CSV commands: preview, import (with or without an undo
// snapshot), undo of an import, and export. The file format is
// products_csv.hpp.
//
// Each command checks the signed-in session and its manage_inventory
// permission, and opens its own connection to the business database (never
// creating it). The session is checked again between the steps, and around
// every row of an import or undo, so signing out aborts and rolls back a long
// import.
//
// Locking: the import and the undo write in one transaction from their first
// row to the commit and hold DbLock exclusively for the whole command, as the
// sale writer does. Re-encryption and exit hold it too, so they can never lay
// a fresh pos.db from the encrypted image under an import that is still
// writing (which would lose it after its success). Preview and export only
// read and take no lock.
//
// A file that breaks off part-way (an unclosed quote, a read failure) is
// refused as a whole by the preview and the import, "Read CSV: " + where it
// broke, and nothing is written; other unreadable records are skipped rows.
//
// After a committed import or undo the LAN sync loop is woken. The export
// writes a temporary sibling of the target and renames it over the target
// only once it is complete, so a failed export never destroys an earlier file
// of that name.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/canonical_json.hpp"
#include "common/db_lock.hpp"
#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "pos_auth/grant.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {

inline constexpr const char* kCsvPermission = "manage_inventory";

// What the desktop hands the commands: where the business database is (empty:
// the application's own pos.db; its refusals pass through unchanged) and the
// LAN wake-up after a committed import or undo (may be empty).
struct CsvCommandEnv {
  BusinessDatabasePath business_database_path;
  std::function<void()> notify_lan_sync;
};

// The business database, which must exist: "Database not found — is the app
// running?" otherwise, "DB connect: " + cause when it cannot be opened.
Result<SqliteDb> open_pos_db(const BusinessDatabasePath& business_database_path);

// The session re-check between steps: nothing when the session still holds,
// else the session guard's text.
using CsvSessionCheck = std::function<Result<>()>;

struct ImportSummary {
  int64_t imported = 0;  // products created
  int64_t updated = 0;   // products overwritten
  int64_t skipped = 0;   // unreadable records and rows that failed
};

struct ImportWithUndoResult {
  ImportSummary summary;
  std::string snapshot_id;
  std::vector<std::string> affected_skus;  // of the overwritten products, in product-id order
};

// The steps of an import after the session and the database: open and check
// the file, then rows, snapshot (with keep_snapshot), negative-stock refresh
// and commit, on the caller's connection (outside any transaction). Without
// keep_snapshot the result's snapshot id is empty and nothing is stored.
Result<ImportWithUndoResult> import_products_csv_file(sqlite3* db, const std::filesystem::path& csv_path,
                                                      const CsvSessionCheck& session, bool keep_snapshot);

// The steps of an undo after the session and the database; returns the
// number of products restored.
Result<int64_t> undo_products_csv_snapshot(sqlite3* db, const std::string& snapshot_id, const CsvSessionCheck& session);

// The preview result as the command answers it (PreviewResult).
Result<nlohmann::ordered_json> preview_products_csv_file(sqlite3* db, const std::filesystem::path& csv_path);

// Writes the live catalogue to path; returns the number of products.
Result<int64_t> export_products_csv_file(sqlite3* db, const std::filesystem::path& path,
                                         const CsvSessionCheck& session);

// The native commands.
Result<nlohmann::ordered_json> preview_products_csv(const std::string& path, const std::string& session_token,
                                                    DataAccessGrant& grant, const CsvCommandEnv& env);
Result<nlohmann::ordered_json> import_products_csv(const std::string& path, const std::string& session_token,
                                                   DataAccessGrant& grant, DbLock& db_lock, const CsvCommandEnv& env);
Result<nlohmann::ordered_json> import_products_csv_with_undo(const std::string& path, const std::string& session_token,
                                                             DataAccessGrant& grant, DbLock& db_lock,
                                                             const CsvCommandEnv& env);
Result<int64_t> undo_products_csv_import(const std::string& snapshot_id, const std::string& session_token,
                                         DataAccessGrant& grant, DbLock& db_lock, const CsvCommandEnv& env);
Result<int64_t> export_products_csv(const std::string& path, const std::string& session_token, DataAccessGrant& grant,
                                    const CsvCommandEnv& env);

// {"imported", "updated", "skipped"} in that order.
nlohmann::ordered_json import_summary_json(const ImportSummary& summary);

}  // namespace vpos
