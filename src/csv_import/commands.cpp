// The five products CSV commands: session and permission, the database, the
// lock of the writing ones, and the LAN wake-up after a committed write.
#include <filesystem>

#include "csv_import/csv_import.hpp"
#include "db_crypto/connect.hpp"

namespace vpos {

using ordered_json = nlohmann::ordered_json;

namespace {

// The session guard, the database, the permission rule, the guard again.
Result<SqliteDb> open_for_session(DataAccessGrant& grant, const std::optional<std::string>& token,
                                  const CsvCommandEnv& env) {
  auto db = open_pos_db(env.business_database_path);
  if (!db) return db;
  VPOS_TRY(require_permission(grant, token, db->get(), kCsvPermission));
  VPOS_TRY(check_session(grant, token));
  return db;
}

CsvSessionCheck session_check(DataAccessGrant& grant, std::optional<std::string> token) {
  return [&grant, token = std::move(token)] { return check_session(grant, token); };
}

// An import with or without its snapshot: the whole command under DbLock
// held exclusively, from the connection to the commit.
Result<ImportWithUndoResult> run_import(const std::string& path, const std::string& session_token,
                                        DataAccessGrant& grant, DbLock& db_lock, const CsvCommandEnv& env,
                                        bool keep_snapshot) {
  const std::optional<std::string> token = session_token;
  VPOS_TRY(check_session(grant, token));
  Result<ImportWithUndoResult> result = [&]() -> Result<ImportWithUndoResult> {
    auto guard = db_lock.write();
    VPOS_TRY_ASSIGN(auto db, open_for_session(grant, token, env));
    return import_products_csv_file(db.get(), path, session_check(grant, token), keep_snapshot);
  }();
  if (result && env.notify_lan_sync) env.notify_lan_sync();
  return result;
}

}  // namespace

Result<SqliteDb> open_pos_db(const BusinessDatabasePath& business_database_path) {
  VPOS_TRY_ASSIGN(auto path, resolve_business_database_path(business_database_path));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail("Database not found \xE2\x80\x94 is the app running?");
  auto db = sqlite_connect(path);
  if (!db) return wrap("DB connect", db.error());
  return db;
}

Result<ordered_json> preview_products_csv(const std::string& path, const std::string& session_token,
                                          DataAccessGrant& grant, const CsvCommandEnv& env) {
  const std::optional<std::string> token = session_token;
  VPOS_TRY(check_session(grant, token));
  VPOS_TRY_ASSIGN(auto db, open_for_session(grant, token, env));
  return preview_products_csv_file(db.get(), path);
}

Result<ordered_json> import_products_csv(const std::string& path, const std::string& session_token,
                                         DataAccessGrant& grant, DbLock& db_lock, const CsvCommandEnv& env) {
  VPOS_TRY_ASSIGN(auto result, run_import(path, session_token, grant, db_lock, env, false));
  return import_summary_json(result.summary);
}

Result<ordered_json> import_products_csv_with_undo(const std::string& path, const std::string& session_token,
                                                   DataAccessGrant& grant, DbLock& db_lock, const CsvCommandEnv& env) {
  VPOS_TRY_ASSIGN(auto result, run_import(path, session_token, grant, db_lock, env, true));
  ordered_json out = ordered_json::object();
  out["summary"] = import_summary_json(result.summary);
  out["snapshot_id"] = result.snapshot_id;
  out["affected_skus"] = result.affected_skus;
  return out;
}

Result<int64_t> undo_products_csv_import(const std::string& snapshot_id, const std::string& session_token,
                                         DataAccessGrant& grant, DbLock& db_lock, const CsvCommandEnv& env) {
  const std::optional<std::string> token = session_token;
  VPOS_TRY(check_session(grant, token));
  Result<int64_t> result = [&]() -> Result<int64_t> {
    auto guard = db_lock.write();
    VPOS_TRY_ASSIGN(auto db, open_for_session(grant, token, env));
    return undo_products_csv_snapshot(db.get(), snapshot_id, session_check(grant, token));
  }();
  if (result && env.notify_lan_sync) env.notify_lan_sync();
  return result;
}

Result<int64_t> export_products_csv(const std::string& path, const std::string& session_token, DataAccessGrant& grant,
                                    const CsvCommandEnv& env) {
  const std::optional<std::string> token = session_token;
  VPOS_TRY(check_session(grant, token));
  VPOS_TRY_ASSIGN(auto db, open_for_session(grant, token, env));
  return export_products_csv_file(db.get(), path, session_check(grant, token));
}

}  // namespace vpos
