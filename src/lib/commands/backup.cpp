// The native commands of restore, inspection and making of a backup file, the automatic backup and the cloud backups:
// each row of the command table with the handler that reads its decoded arguments and states and calls the module's
// command function. Part of the desktop program's command surface (see lib/commands/wiring.hpp), so the modules it
// calls, which the store server links too, never depend on the desktop.
#include "lib/commands/wiring.hpp"

#include "auto_backup/auto_backup.hpp"
#include "cloud_backup/cloud_backups.hpp"
#include "db_crypto/restore.hpp"
#include "db_crypto/recovery.hpp"

namespace vpos {

namespace {

using namespace wiring;

// Backups: the local backup commands reach the database, the session and
// the process-wide BackupLock through one application handle.
BackupApp backup_of(Call& c) { return desktop_backup_app(c.state<DbLock>(), c.state<DAG>()); }
Result<CommandReply> backup_reply(Result<ordered_json> r) {
  if (!r) return std::unexpected(r.error());
  return CommandReply(*r);
}
Result<json> restore_database_cmd(Call& c) {
  RestoreContext context;
  context.key = &c.state<EK>();
  context.db_lock = &c.state<DbLock>();
  context.warning = &c.state<SW>();
  context.grant = &c.state<DAG>();
  context.rollback_frontend_transaction = rollback_of(c);
  context.app_data_dir = [] { return application_data_dir(); };
  return restore_database(context, c.text("source"), c.optional_text("passphrase"), c.optional_text("locale"),
                          c.optional_text("sessionToken"));
}
Result<json> inspect_database_backup_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto kind, inspect_database_backup(c.text("source"), page_protected_dir()));
  return json(kind);
}
Result<json> backup_database_cmd(Call& c) {
  return backup_database(backup_of(c), c.text("destination"), c.optional_text("passphrase"),
                         c.optional_text("recoveryMode"), c.text("sessionToken"));
}
Result<CommandReply> get_auto_backup_status_cmd(Call& c) {
  return backup_reply(get_auto_backup_status(backup_of(c), c.text("sessionToken")));
}
Result<CommandReply> disable_auto_backup_cmd(Call& c) {
  return backup_reply(disable_auto_backup(backup_of(c), c.text("sessionToken")));
}
Result<CommandReply> run_auto_backup_now_cmd(Call& c) {
  return backup_reply(run_auto_backup_now(backup_of(c), c.text("sessionToken")));
}
Result<CommandReply> configure_auto_backup_cmd(Call& c) {
  return backup_reply(configure_auto_backup(backup_of(c), c.text("destination"), c.integer("intervalHours"),
                                            c.optional_text("passphrase"), c.text("sessionToken")));
}
Result<CommandReply> connect_auto_backup_account_cmd(Call& c) {
  return backup_reply(connect_auto_backup_account(backup_of(c), c.text("locale"), c.text("sessionToken")));
}

// Cloud backups: the backup handle, this PC's identifier (only its digest
// is sent) and, for the restore, the secret and the recovery warning.
Result<CommandReply> cloud_backup_now_cmd(Call& c) {
  return backup_reply(cloud_backup_now(desktop_cloud_backup_app(c.state<DbLock>(), c.state<DAG>(), nullptr, nullptr),
                                       c.text("sessionToken")));
}
Result<CommandReply> list_cloud_backups_cmd(Call& c) {
  // DbLock only for the permission read of the session gate.
  return backup_reply(list_cloud_backups(desktop_cloud_backup_app(c.state<DbLock>(), c.state<DAG>(), nullptr, nullptr),
                                         c.text("sessionToken")));
}
Result<json> restore_cloud_backup_cmd(Call& c) {
  return restore_cloud_backup(
      desktop_cloud_backup_app(c.state<DbLock>(), c.state<DAG>(), &c.state<EK>(), &c.state<SW>()), c.text("backupId"),
      c.optional_text("locale"), c.text("sessionToken"));
}

}  // namespace

std::vector<CommandSpec> backup_commands() {
  using namespace wiring;
  return {
      {"restore_database",
       kA,
       {ek(), lock(), sw(), grant(), tx()},
       {{"source", T}, {"passphrase", OT}, {"locale", OT}, {"sessionToken", OT}},
       restore_database_cmd},
      // On the worker pool: the file may be on a slow stick, and the window
      // must never wait for it.
      {"inspect_database_backup", kA, {}, {{"source", T}}, inspect_database_backup_cmd},
      {"backup_database",
       kA,
       {lock(), grant()},
       {{"destination", T}, {"passphrase", OT}, {"recoveryMode", OT}, {"sessionToken", T}},
       backup_database_cmd},
      {"get_auto_backup_status", kA, {grant(), lock()}, {{"sessionToken", T}}, get_auto_backup_status_cmd},
      {"connect_auto_backup_account",
       kA,
       {lock(), grant()},
       {{"locale", T}, {"sessionToken", T}},
       connect_auto_backup_account_cmd},
      {"configure_auto_backup",
       kA,
       {lock(), grant()},
       {{"destination", T}, {"intervalHours", I}, {"passphrase", OT}, {"sessionToken", T}},
       configure_auto_backup_cmd},
      {"disable_auto_backup", kA, {grant(), lock()}, {{"sessionToken", T}}, disable_auto_backup_cmd},
      {"run_auto_backup_now", kA, {lock(), grant()}, {{"sessionToken", T}}, run_auto_backup_now_cmd},
      {"cloud_backup_now", kA, {lock(), grant()}, {{"sessionToken", T}}, cloud_backup_now_cmd},
      {"list_cloud_backups", kA, {grant(), lock()}, {{"sessionToken", T}}, list_cloud_backups_cmd},
      {"restore_cloud_backup",
       kA,
       {lock(), grant(), ek(), sw()},
       {{"backupId", T}, {"locale", OT}, {"sessionToken", T}},
       restore_cloud_backup_cmd},
  };
}

}  // namespace vpos
