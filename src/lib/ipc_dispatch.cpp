#include "lib/ipc_dispatch.hpp"

#include <filesystem>
#include <limits>
#include <span>

#include "admin_api/remote_config.hpp"
#include "auto_backup/auto_backup.hpp"
#include "cloud_backup/cloud_backups.hpp"
#include "common/db_lock.hpp"
#include "common/page_path.hpp"
#include "common/unique_fd.hpp"
#include "csv_import/csv_import.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/reencrypt.hpp"
#include "db_crypto/restore.hpp"
#include "db_crypto/role_files.hpp"
#include "db_crypto/startup_warning.hpp"
#include "db_transaction/frontend_transaction.hpp"
#include "diagnostics/crash_reports.hpp"
#include "diagnostics/spool.hpp"
#include "invoice_import/invoice_import.hpp"
#include "lan_sync/discovery.hpp"
#include "lan_sync/pairing_commands.hpp"
#include "lan_sync/sync_rounds.hpp"
#include "lib/lan_app.hpp"
#include "lib/lan_sync_runtime.hpp"
#include "store_client/register_client.hpp"
#include "lib/setup_states.hpp"
#include "pin_auth/authenticate.hpp"
#include "pin_auth/pin.hpp"
#include "pin_recovery/recovery_commands.hpp"
#include "pos_auth/grant.hpp"
#include "printer/printer_commands.hpp"
#include "sales/sale_input.hpp"
#include "sales/sale_writer.hpp"
#include "shell/restart.hpp"
#include "shell/runtime.hpp"
#include "store_client/command_path.hpp"
#include "store_client/register_commands.hpp"
#include "store_client/store_request.hpp"
#include "store_client/component_package.hpp"
#include "store_client/discovery.hpp"
#include "store_client/join.hpp"
#include "store_client/host_plan.hpp"
#include "store_client/main_setup.hpp"
#include "xlsx_export/xlsx_export.hpp"

namespace vpos {

namespace {

const char* shape_name(ArgShape s) {
  switch (s) {
    case ArgShape::Text: return "text";
    case ArgShape::OptionalText: return "text or null";
    case ArgShape::Boolean: return "a boolean";
    case ArgShape::OptionalBoolean: return "a boolean or null";
    case ArgShape::Integer: return "an integer";
    case ArgShape::Array: return "an array";
    case ArgShape::Object: return "an object";
  }
  return "a value";
}

const char* json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "text";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a fractional number";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

bool fits_shape(const json& v, ArgShape s) {
  switch (s) {
    case ArgShape::Text: return v.is_string();
    case ArgShape::OptionalText: return v.is_null() || v.is_string();
    case ArgShape::Boolean: return v.is_boolean();
    case ArgShape::OptionalBoolean: return v.is_null() || v.is_boolean();
    case ArgShape::Integer:
      if (v.is_number_integer()) return true;
      return v.is_number_unsigned() &&
             v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    case ArgShape::Array: return v.is_array();
    case ArgShape::Object: return v.is_object();
  }
  return false;
}

std::string invalid_text(std::string_view command, std::string_view key, std::string_view reason) {
  std::string m = "Invalid argument ";
  m += key;
  m += " for command ";
  m += command;
  m += ": ";
  m += reason;
  return m;
}

using SW = StartupWarning;
using EK = EncryptionKey;
using FTS = FrontendTransactionState;
using DAG = DataAccessGrant;
using LSR = LanSyncRuntime;

StateSpec sw() { return state_param<SW>("startupWarning"); }
StateSpec ek() { return state_param<EK>("encryptionKey"); }
StateSpec lock() { return state_param<DbLock>("dbLock"); }
StateSpec tx() { return state_param<FTS>("transactionState"); }
StateSpec grant() { return state_param<DAG>("dataAccess"); }
StateSpec lan() { return state_param<LSR>("lanRuntime"); }
StateSpec sale_connection() { return state_param<SaleConnection>("saleConnection"); }
StateSpec diag() { return state_param<Runtime>("runtime"); }
StateSpec setup_rt() { return state_param<StoreSetupRuntime>("runtime"); }
StateSpec pairing() { return state_param<PairingLock>("pairing"); }
StateSpec client() { return state_param<RegisterClient>("client"); }

constexpr ArgShape T = ArgShape::Text;
constexpr ArgShape OT = ArgShape::OptionalText;
constexpr ArgShape B = ArgShape::Boolean;
constexpr ArgShape OB = ArgShape::OptionalBoolean;
constexpr ArgShape I = ArgShape::Integer;
constexpr ArgShape A = ArgShape::Array;
constexpr ArgShape O = ArgShape::Object;
constexpr CommandKind kI = CommandKind::Inline;
constexpr CommandKind kA = CommandKind::Async;

// Handlers: each reads its decoded arguments and states and calls the
// module's command function.

using ordered_json = nlohmann::ordered_json;

Result<json> get_db_path_cmd(Call& c) { return get_db_path(c.state<SW>(), application_data_dir()); }
Result<json> get_startup_warning_cmd(Call& c) { return get_startup_warning(c.state<SW>()); }
Result<json> reencrypt_db_cmd(Call& c) {
  return reencrypt_db(c.state<EK>(), c.state<DbLock>(), c.state<SW>(), application_data_dir());
}

Result<json> get_receipt_print_plan_cmd(Call& c) { return get_receipt_print_plan(c.text("dataJson")); }
// No path the page gives (a printer target, a file to export into or to
// import from) ever points into the data directory.
std::filesystem::path page_protected_dir() {
  auto dir = application_data_dir();
  return dir ? *dir : std::filesystem::path();
}
// Reprints and reports send kickDrawer false so that they never open the drawer.
Result<json> print_receipt_cmd(Call& c) {
  return print_receipt(c.text("target"), c.text("dataJson"), c.optional_boolean("kickDrawer"), {},
                       page_protected_dir());
}
Result<json> kick_cash_drawer_cmd(Call& c) { return kick_cash_drawer(c.text("target"), {}, page_protected_dir()); }

// A file the page names for an export: the file is replaced whole through its
// directory with every link resolved, so neither a relative name nor a link
// can make the export land on the database.
Result<std::string> page_export_target(Call& c, const std::string& step) {
  auto target = page_replacement_target(c.text("path"), page_protected_dir());
  if (!target) return fail(step + target.error().message);
  return target->string();
}
// A file the page names for an import, opened and checked here; the module
// reads what was opened, through the descriptor's own name.
struct PageSource {
  UniqueFd fd;
  std::string path;
};
Result<PageSource> page_import_source(Call& c, const std::string& step) {
  auto fd = open_page_file_for_reading(c.text("path"), page_protected_dir());
  if (!fd) return fail(step + fd.error().message);
  std::string path = "/proc/self/fd/" + std::to_string(fd->get());
  return PageSource{std::move(*fd), std::move(path)};
}

Result<json> begin_transaction_cmd(Call& c) {
  return begin_transaction(c.state<FTS>(), c.state<DbLock>(), c.state<DAG>(), c.optional_text("sessionToken"),
                           business_database_path(application_data_dir()));
}
Result<json> transaction_execute_cmd(Call& c) {
  auto request = parse_transaction_request(c.value("request"));
  if (!request) return std::unexpected(c.invalid("request", request.error().message));
  return transaction_execute(c.state<FTS>(), c.state<DAG>(), *request);
}
Result<json> transaction_select_cmd(Call& c) {
  auto request = parse_transaction_request(c.value("request"));
  if (!request) return std::unexpected(c.invalid("request", request.error().message));
  return transaction_select(c.state<FTS>(), c.state<DAG>(), *request);
}
Result<json> commit_transaction_cmd(Call& c) {
  return commit_transaction(c.state<FTS>(), c.state<DAG>(), c.text("token"));
}
Result<json> rollback_transaction_cmd(Call& c) { return rollback_transaction(c.state<FTS>(), c.text("token")); }

Result<CommandReply> commit_sale_cmd(Call& c) {
  auto input = decode_commit_sale_input(c.value("input"));
  if (!input) return std::unexpected(c.invalid("input", input.error().message));
  SaleCommandEnv env;
  env.notify_lan_sync = [&lan = c.state<LSR>()] { notify_lan_sync(lan); };
  auto result = commit_sale(*input, c.text("sessionToken"), c.state<SaleConnection>(), c.state<DAG>(), env);
  if (!result) return std::unexpected(result.error());
  return commit_sale_result_json(*result);  // saleId, receiptNo, changeGiven in that order
}

// The products CSV commands open the application's own pos.db; the import and
// the undo wake LAN sync after they commit.
CsvCommandEnv csv_env(Call& c) {
  CsvCommandEnv env;
  env.notify_lan_sync = [&lan = c.state<LSR>()] { notify_lan_sync(lan); };
  return env;
}
Result<CommandReply> preview_products_csv_cmd(Call& c) {
  auto source = page_import_source(c, "Open CSV: ");
  if (!source) return std::unexpected(source.error());
  auto r = preview_products_csv(source->path, c.text("sessionToken"), c.state<DAG>(), CsvCommandEnv{});
  if (!r) return std::unexpected(r.error());
  return *r;
}
Result<CommandReply> import_products_csv_cmd(Call& c) {
  auto source = page_import_source(c, "Open CSV: ");
  if (!source) return std::unexpected(source.error());
  auto r = import_products_csv(source->path, c.text("sessionToken"), c.state<DAG>(), c.state<DbLock>(), csv_env(c));
  if (!r) return std::unexpected(r.error());
  return *r;
}
Result<CommandReply> import_products_csv_with_undo_cmd(Call& c) {
  auto source = page_import_source(c, "Open CSV: ");
  if (!source) return std::unexpected(source.error());
  auto r = import_products_csv_with_undo(source->path, c.text("sessionToken"), c.state<DAG>(), c.state<DbLock>(),
                                         csv_env(c));
  if (!r) return std::unexpected(r.error());
  return *r;
}
Result<json> undo_products_csv_import_cmd(Call& c) {
  auto r = undo_products_csv_import(c.text("snapshotId"), c.text("sessionToken"), c.state<DAG>(), c.state<DbLock>(),
                                    csv_env(c));
  if (!r) return std::unexpected(r.error());
  return json(*r);
}
Result<json> export_products_csv_cmd(Call& c) {
  auto target = page_export_target(c, "Create CSV: ");
  if (!target) return std::unexpected(target.error());
  auto r = export_products_csv(*target, c.text("sessionToken"), c.state<DAG>(), CsvCommandEnv{});
  if (!r) return std::unexpected(r.error());
  return json(*r);
}

// A supplier's invoice file: read on this PC whatever its role (on a register
// the file lies here too), without a session, since the reader only extracts
// content and touches no database. The path is checked as every page path.
Result<CommandReply> preview_invoice_file_cmd(Call& c) {
  auto r = preview_invoice_file(c.text("path"), page_protected_dir());
  if (!r) return std::unexpected(r.error());
  return CommandReply(*r);
}

// Ends the frontend transaction of a session that has just ended.
std::function<void()> rollback_of(Call& c) {
  return [&c] { rollback_frontend_transaction(c.state<FTS>(), c.state<DAG>()); };
}

Result<json> revoke_data_access_cmd(Call& c) { return revoke_data_access(c.state<DAG>(), rollback_of(c)); }
Result<json> hash_pin_cmd(Call& c) {
  auto h = hash_pin(c.text("pin"));
  if (!h) return std::unexpected(h.error());
  return json(*h);
}
// The login reply's members, in the order the page receives them.
constexpr const char* kAuthenticatedEmployeeMembers[] = {
    "id",         "full_name",  "role",       "active",    "system_access", "access_policy",
    "denied_permissions", "created_at", "updated_at", "deleted_at", "is_synced",     "session_token"};

// The object's members in the given order; members not listed follow in
// their own order, so nothing the module adds is lost.
ordered_json in_member_order(const json& object, std::span<const char* const> order) {
  if (!object.is_object()) return ordered_json(object);
  ordered_json out = ordered_json::object();
  for (const char* key : order)
    if (auto it = object.find(key); it != object.end()) out[key] = ordered_json(*it);
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = ordered_json(it.value());
  return out;
}

Result<CommandReply> authenticate_pin_cmd(Call& c) {
  PinLoginEnvironment env;
  env.rollback_frontend_transaction = rollback_of(c);
  auto reply = authenticate_pin(c.text("pin"), c.state<DAG>(), c.state<DbLock>(), env);
  if (!reply) return std::unexpected(reply.error());
  return in_member_order(*reply, kAuthenticatedEmployeeMembers);
}

// PIN recovery needs no session. The reset ends the open session and wakes
// LAN sync, since the administrator row changed.
Result<CommandReply> pos_forgot_pin_cmd(Call& c) {
  auto r = pos_forgot_pin(c.text("email"), DesktopRecovery{.db_lock = c.state<DbLock>()});
  if (!r) return std::unexpected(r.error());
  return *r;
}
Result<CommandReply> pos_verify_pin_reset_cmd(Call& c) {
  auto r = pos_verify_pin_reset(c.text("email"), c.text("otp"), DesktopRecovery{.db_lock = c.state<DbLock>()});
  if (!r) return std::unexpected(r.error());
  return *r;
}
Result<CommandReply> pos_reset_admin_pin_cmd(Call& c) {
  DesktopRecovery context{.db_lock = c.state<DbLock>(), .grant = &c.state<DAG>()};
  context.wake_lan_sync = [&lan = c.state<LSR>()] { notify_lan_sync(lan); };
  auto r = pos_reset_admin_pin(c.text("resetToken"), c.text("newPin"), context);
  if (!r) return std::unexpected(r.error());
  return *r;
}

Result<json> fetch_feature_flags_cmd_cmd(Call& c) { return fetch_feature_flags_cmd(c.text("product")); }
Result<json> fetch_announcements_cmd_cmd(Call& c) { return fetch_announcements_cmd(c.text("product")); }
Result<json> check_kill_switch_cmd_cmd(Call& c) { return check_kill_switch_cmd(c.text("product"), c.text("version")); }
// The machine identifier is the data-protection secret: the command sends
// only a one-way digest of it.
Result<json> send_heartbeat_cmd_cmd(Call& c) {
  return send_heartbeat_cmd(c.text("product"), c.text("version"), c.text("os"), c.optional_text("osVersion"),
                            c.text("deviceHash"), c.state<EK>().secret);
}

Result<json> report_crash_cmd_cmd(Call& c) {
  return report_crash_cmd(c.state<Runtime>(), c.text("errorType"), c.text("errorMessage"));
}
Result<json> get_monitoring_consent_cmd(Call& c) { return json(get_monitoring_consent(c.state<Runtime>())); }
Result<json> set_monitoring_consent_cmd(Call& c) {
  MonitoringConsentContext context;
  context.app_data_dir = application_data_dir();
  context.data_access = &c.state<DAG>();
  context.db_lock = &c.state<DbLock>();
  context.business_database_path = [] { return business_database_path(application_data_dir()); };
  // On a register the store decides: the token must be the register's own
  // cashier session, and the store must grant that cashier manage_data.
  RegisterClient& client = c.state<RegisterClient>();
  auto same_cashier = [&client](const std::optional<std::string>& token) -> Result<> {
    auto current = require_cashier_session(client);
    if (!current) return std::unexpected(current.error());
    if (!token || *token != *current) return fail("Data management permission required");
    return {};
  };
  context.register_authorize = [&client, same_cashier](const std::optional<std::string>& token) -> Result<> {
    if (auto r = same_cashier(token); !r) return r;
    auto dir = application_data_dir();
    if (!dir) return std::unexpected(dir.error());
    auto allowed = send_store_command(client, *dir, machine_uid(), "store.getMonitoringAuthorization", json::array());
    if (!allowed) return std::unexpected(allowed.error());
    return same_cashier(token);
  };
  context.register_recheck = same_cashier;
  return set_monitoring_consent(c.state<Runtime>(), c.boolean("enabled"), c.text("sessionToken"), context);
}

// Every row is decoded before the workbook is started, so a bad row writes nothing.
Result<json> export_sales_xlsx_cmd(Call& c) {
  auto rows = decode_sale_export_rows(c.value("rows"));
  if (!rows) return std::unexpected(c.invalid("rows", rows.error().message));
  auto target = page_export_target(c, "Excel export failed: ");
  if (!target) return std::unexpected(target.error());
  auto written = export_sales_xlsx(*target, *rows);
  if (!written) return std::unexpected(written.error());
  return json(*written);
}
Result<json> export_purchases_xlsx_cmd(Call& c) {
  auto rows = decode_purchase_export_rows(c.value("rows"));
  if (!rows) return std::unexpected(c.invalid("rows", rows.error().message));
  auto target = page_export_target(c, "Excel export failed: ");
  if (!target) return std::unexpected(target.error());
  auto written = export_purchases_xlsx(*target, *rows);
  if (!written) return std::unexpected(written.error());
  return json(*written);
}

// Which role this PC has, whether the role setup must be shown, and a
// pending join with its code (a join file that cannot be read fails the
// status rather than being shown as no join).
Result<CommandReply> store_setup_status_cmd(Call& c) {
  auto dir = application_data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::optional<std::string> error = c.state<StoreSetupRuntime>().get();
  const bool main = store_main_exists(*dir);
  auto pending = pending_join_view(*dir, machine_uid());
  if (!pending) return std::unexpected(pending.error());
  ordered_json status = ordered_json::object();
  // A set-up main PC whose store service failed to start shows the setup again.
  status["required"] = store_setup_required(*dir) || (main && error.has_value());
  status["main"] = main;
  status["pendingJoin"] = std::move(*pending);
  status["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
  return status;
}

// Turns this PC into the store's main PC; the page restarts the program
// afterwards. The setup lock is held for the whole run, so no join runs
// meanwhile.
Result<json> store_setup_main_cmd(Call& c) {
  auto dir = application_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto held = c.state<PairingLock>().hold();
  std::string password = c.text("password");
  MainSetupEnv env{c.state<DAG>(), c.state<DbLock>(),
                   [](const std::filesystem::path& d) { return install_store_component(d, shell::blocking_pool()); },
                   machine_uid()};
  if (auto r = store_setup_main(*dir, password, c.optional_text("sessionToken"), env); !r)
    return std::unexpected(r.error());
  return json(nullptr);
}

// Repeats the install and the host plan for a main PC whose store did not
// come up, then restarts so the next start-up takes the store it started.
Result<json> store_setup_retry_cmd(Call&) {
  auto dir = application_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto install = [](const std::filesystem::path& d) { return install_store_component(d, shell::blocking_pool()); };
  auto plan = [](const std::filesystem::path& d) { return plan_main_pc_host(d, default_host_plan_env()); };
  if (auto r = store_setup_retry(*dir, install, plan); !r) return std::unexpected(r.error());
  shell::request_app_restart();
  return json(nullptr);
}

// The join commands run one at a time under the setup lock; the directory
// is checked before the lock is taken and again inside (a main-PC setup or
// another join may have finished meanwhile).
Result<CommandReply> store_setup_join_cmd(Call& c) {
  auto dir = application_data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto clean = ensure_clean_setup_directory(*dir); !clean) return std::unexpected(clean.error());
  auto held = c.state<PairingLock>().hold();
  auto reply = store_setup_join(*dir, c.text("endpoint"), c.text("name"), machine_uid());
  if (!reply) return std::unexpected(reply.error());
  return CommandReply(*reply);
}
Result<CommandReply> store_setup_join_status_cmd(Call& c) {
  auto dir = application_data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto clean = ensure_clean_setup_directory(*dir); !clean) return std::unexpected(clean.error());
  auto held = c.state<PairingLock>().hold();
  auto reply = store_setup_join_status(*dir, machine_uid());
  if (!reply) return std::unexpected(reply.error());
  return CommandReply(*reply);
}
Result<json> store_setup_cancel_join_cmd(Call& c) {
  auto dir = application_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto held = c.state<PairingLock>().hold();
  if (auto r = store_setup_cancel_join(*dir); !r) return std::unexpected(r.error());
  return json(nullptr);
}
// About two seconds on a worker thread; no state is shared between calls.
Result<CommandReply> store_setup_discover_cmd(Call&) {
  auto stores = browse_store_services();
  if (!stores) return std::unexpected(stores.error());
  return CommandReply(discovered_stores_json(*stores));
}

// The mode comes from the connection loaded at start-up, not from the files
// now in the directory.
Result<CommandReply> store_register_status_cmd(Call& c) {
  auto dir = application_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto& connection = c.state<RegisterClient>().connection;
  if (!connection) return json{{"mode", "standalone"}};
  ordered_json status = ordered_json::object();
  status["mode"] = "register";
  status["storeId"] = connection->store_id;
  status["registerId"] = connection->register_id;
  status["main"] = store_main_exists(*dir);
  return status;
}

// A completed setup ends this run; the next one starts on the new role files.
Result<json> store_setup_restart_cmd(Call&) {
  auto dir = application_data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (!store_main_exists(*dir) && !store_register_exists(*dir)) return fail("Setup is not complete");
  shell::request_app_restart();
  return json(nullptr);
}

Result<json> store_register_boot_cmd(Call& c) { return store_register_boot(c.state<RegisterClient>()); }
Result<json> store_register_login_cmd(Call& c) { return store_register_login(c.state<RegisterClient>(), c.text("pin")); }
Result<json> store_register_logout_cmd(Call& c) { return store_register_logout(c.state<RegisterClient>()); }
Result<json> store_register_public_cmd(Call& c) {
  return store_register_public(c.state<RegisterClient>(), c.text("action"), c.value("args"));
}
Result<json> store_pair_admin_cmd(Call& c) {
  return store_pair_admin(c.state<RegisterClient>(), c.text("action"), c.value("args"));
}
// The connection file goes where the administrator chose, never into the
// data directory; it is plain JSON for the new PC's import.
Result<json> store_register_enroll_cmd(Call& c) {
  return store_register_enroll(c.state<RegisterClient>(), c.text("name"), c.text("endpoint"), c.text("destination"),
                               page_protected_dir());
}
Result<json> store_register_command_cmd(Call& c) {
  auto dir = application_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return send_store_command(c.state<RegisterClient>(), *dir, machine_uid(), c.text("command"), c.value("args"));
}

// LAN sync: the commands reach the database, the LAN runtime and the session
// through one application handle.
LanApp lan_of(Call& c) { return desktop_lan_app(c.state<DbLock>(), c.state<LSR>(), c.state<DAG>()); }
Result<CommandReply> lan_reply(Result<ordered_json> r) {
  if (!r) return std::unexpected(r.error());
  return CommandReply(std::move(*r));
}
// The cloud push needs no session: it only moves the outbox along.
CloudSyncApp cloud_of(Call& c) {
  CloudSyncApp app;
  if (auto dir = application_data_dir()) app.data_dir = *dir;
  app.db_lock = &c.state<DbLock>();
  app.machine_uid = c.state<EK>().secret;
  return app;
}
Result<CommandReply> sync_now_cmd(Call& c) { return lan_reply(push_outbox_batch(cloud_of(c))); }
Result<CommandReply> get_sync_status_cmd(Call& c) { return lan_reply(cloud_sync_status(cloud_of(c))); }
Result<json> create_invite_cmd(Call& c) { return create_invite(lan_of(c), c.text("sessionToken")); }
Result<CommandReply> pair_peer_cmd(Call& c) {
  return lan_reply(pair_peer(lan_of(c), c.text("endpoint"), c.text("pairingCode"), c.text("sessionToken")));
}
Result<CommandReply> sync_lan_now_cmd(Call& c) { return lan_reply(sync_lan_now(lan_of(c), c.text("sessionToken"))); }
Result<CommandReply> get_status_cmd(Call& c) { return lan_reply(get_lan_status(lan_of(c), c.text("sessionToken"))); }
Result<json> get_discovered_peers_cmd(Call& c) { return get_discovered_peers(lan_of(c), c.text("sessionToken")); }
Result<json> open_pairing_window_cmd(Call& c) { return open_pairing_window(lan_of(c), c.text("sessionToken")); }
Result<CommandReply> request_pairing_cmd(Call& c) {
  return lan_reply(request_pairing(lan_of(c), c.text("peerTerminalId"), c.text("sessionToken")));
}
Result<CommandReply> get_pairing_status_cmd(Call& c) {
  return lan_reply(get_pairing_status(lan_of(c), c.text("requestId"), c.text("sessionToken")));
}
Result<CommandReply> get_active_pairing_request_cmd(Call& c) {
  return lan_reply(get_active_pairing_request(lan_of(c), c.text("sessionToken")));
}
Result<CommandReply> get_pending_pairings_cmd(Call& c) {
  return lan_reply(get_pending_pairings(lan_of(c), c.text("sessionToken")));
}
Result<json> approve_pairing_cmd(Call& c) {
  return approve_pairing(lan_of(c), c.text("requestId"), c.text("sessionToken"));
}
Result<json> deny_pairing_cmd(Call& c) { return deny_pairing(lan_of(c), c.text("requestId"), c.text("sessionToken")); }

// Backups: the local backup commands reach the database, the session and
// the process-wide BackupLock through one application handle.
BackupApp backup_of(Call& c) { return desktop_backup_app(c.state<DbLock>(), c.state<DAG>()); }
Result<CommandReply> backup_reply(Result<ordered_json> r) {
  if (!r) return std::unexpected(r.error());
  return CommandReply(std::move(*r));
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
  auto kind = inspect_database_backup(c.text("source"));
  if (!kind) return std::unexpected(kind.error());
  return json(*kind);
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
  return backup_reply(
      cloud_backup_now(desktop_cloud_backup_app(c.state<DbLock>(), c.state<DAG>(), nullptr, nullptr), c.text("sessionToken")));
}
Result<CommandReply> list_cloud_backups_cmd(Call& c) {
  // DbLock only for the permission read of the session gate.
  return backup_reply(list_cloud_backups(desktop_cloud_backup_app(c.state<DbLock>(), c.state<DAG>(), nullptr, nullptr),
                                         c.text("sessionToken")));
}
Result<json> restore_cloud_backup_cmd(Call& c) {
  return restore_cloud_backup(desktop_cloud_backup_app(c.state<DbLock>(), c.state<DAG>(), &c.state<EK>(), &c.state<SW>()),
                              c.text("backupId"), c.optional_text("locale"), c.text("sessionToken"));
}

std::vector<CommandSpec> build_table() {
  return {
      // Database and data protection
      {"get_db_path", kI, {sw()}, {}, get_db_path_cmd},
      {"begin_transaction", kA, {tx(), lock(), grant()}, {{"sessionToken", OT}}, begin_transaction_cmd},
      {"transaction_execute", kA, {tx(), grant()}, {{"request", O}}, transaction_execute_cmd},
      {"transaction_select", kA, {tx(), grant()}, {{"request", O}}, transaction_select_cmd},
      {"commit_transaction", kA, {tx(), grant()}, {{"token", T}}, commit_transaction_cmd},
      {"rollback_transaction", kA, {tx()}, {{"token", T}}, rollback_transaction_cmd},
      {"get_startup_warning", kI, {sw()}, {}, get_startup_warning_cmd},
      {"reencrypt_db", kA, {ek(), lock(), sw()}, {}, reencrypt_db_cmd},
      // Application shell and command surface
      {"export_sales_xlsx", kI, {}, {{"path", T}, {"rows", A}}, export_sales_xlsx_cmd},
      {"export_purchases_xlsx", kI, {}, {{"path", T}, {"rows", A}}, export_purchases_xlsx_cmd},
      // Checkout, sales and receipts
      {"commit_sale", kA, {sale_connection(), grant(), lan()}, {{"input", O}, {"sessionToken", T}}, commit_sale_cmd},
      {"get_receipt_print_plan", kI, {}, {{"dataJson", T}}, get_receipt_print_plan_cmd},
      // On the worker pool, not inline: a printer that does not answer must
      // never freeze the window (the page awaits the answer either way).
      {"print_receipt", kA, {}, {{"target", T}, {"dataJson", T}, {"kickDrawer", OB}}, print_receipt_cmd},
      {"kick_cash_drawer", kA, {}, {{"target", T}}, kick_cash_drawer_cmd},
      // Catalog, stock, purchasing and imports
      {"import_products_csv", kA, {grant(), lock(), lan()}, {{"path", T}, {"sessionToken", T}},
       import_products_csv_cmd},
      {"export_products_csv", kA, {grant()}, {{"path", T}, {"sessionToken", T}}, export_products_csv_cmd},
      {"preview_products_csv", kA, {grant()}, {{"path", T}, {"sessionToken", T}}, preview_products_csv_cmd},
      {"preview_invoice_file", kA, {}, {{"path", T}}, preview_invoice_file_cmd},
      {"import_products_csv_with_undo", kA, {grant(), lock(), lan()}, {{"path", T}, {"sessionToken", T}},
       import_products_csv_with_undo_cmd},
      {"undo_products_csv_import", kA, {grant(), lock(), lan()}, {{"snapshotId", T}, {"sessionToken", T}},
       undo_products_csv_import_cmd},
      // Employees, customers and access
      {"revoke_data_access", kA, {grant(), tx()}, {}, revoke_data_access_cmd},
      {"hash_pin", kI, {}, {{"pin", T}}, hash_pin_cmd},
      {"authenticate_pin", kA, {grant(), tx(), lock()}, {{"pin", T}}, authenticate_pin_cmd},
      {"pos_forgot_pin", kA, {client(), lock()}, {{"email", T}}, pos_forgot_pin_cmd},
      {"pos_verify_pin_reset", kA, {client(), lock()}, {{"email", T}, {"otp", T}}, pos_verify_pin_reset_cmd},
      {"pos_reset_admin_pin", kA, {grant(), client(), lock(), lan()}, {{"resetToken", T}, {"newPin", T}},
       pos_reset_admin_pin_cmd},
      // Store client, setup and pairing
      {"store_setup_status", kI, {setup_rt()}, {}, store_setup_status_cmd},
      {"store_setup_main", kA, {grant(), pairing(), lock()}, {{"password", T}, {"sessionToken", OT}},
       store_setup_main_cmd},
      {"store_setup_restart", kI, {}, {}, store_setup_restart_cmd},
      {"store_setup_retry", kA, {}, {}, store_setup_retry_cmd},
      {"store_setup_join", kA, {pairing()}, {{"endpoint", T}, {"name", T}}, store_setup_join_cmd},
      {"store_setup_join_status", kA, {pairing()}, {}, store_setup_join_status_cmd},
      {"store_setup_cancel_join", kA, {pairing()}, {}, store_setup_cancel_join_cmd},
      {"store_setup_discover", kA, {}, {}, store_setup_discover_cmd},
      {"store_pair_admin", kA, {client()}, {{"action", T}, {"args", O}}, store_pair_admin_cmd},
      {"store_register_status", kA, {client()}, {}, store_register_status_cmd},
      {"store_register_boot", kA, {client()}, {}, store_register_boot_cmd},
      {"store_register_login", kA, {client()}, {{"pin", T}}, store_register_login_cmd},
      {"store_register_logout", kA, {client(), grant()}, {}, store_register_logout_cmd},
      {"store_register_public", kA, {client()}, {{"action", T}, {"args", O}}, store_register_public_cmd},
      {"store_register_command", kA, {client()}, {{"command", T}, {"args", A}, {"durable", B}},
       store_register_command_cmd},
      {"store_register_enroll", kA, {client()}, {{"name", T}, {"endpoint", T}, {"destination", T}},
       store_register_enroll_cmd},
      // Register synchronisation
      {"sync_now", kA, {lock(), ek()}, {}, sync_now_cmd},
      {"get_sync_status", kA, {lock(), ek()}, {}, get_sync_status_cmd},
      {"create_invite", kA, {grant(), lock(), lan()}, {{"sessionToken", T}}, create_invite_cmd},
      {"pair_peer", kA, {grant(), lock(), lan()}, {{"endpoint", T}, {"pairingCode", T}, {"sessionToken", T}},
       pair_peer_cmd},
      {"sync_lan_now", kA, {grant(), lock(), lan()}, {{"sessionToken", T}}, sync_lan_now_cmd},
      {"get_status", kA, {grant(), lock(), lan()}, {{"sessionToken", T}}, get_status_cmd},
      {"get_discovered_peers", kA, {grant(), lan(), lock()}, {{"sessionToken", T}}, get_discovered_peers_cmd},
      {"open_pairing_window", kA, {grant(), lock(), lan()}, {{"sessionToken", T}}, open_pairing_window_cmd},
      {"request_pairing", kA, {grant(), lan(), lock()}, {{"peerTerminalId", T}, {"sessionToken", T}},
       request_pairing_cmd},
      {"get_pairing_status", kA, {grant(), lock(), lan()}, {{"requestId", T}, {"sessionToken", T}},
       get_pairing_status_cmd},
      {"get_active_pairing_request", kA, {grant(), lock(), lan()}, {{"sessionToken", T}},
       get_active_pairing_request_cmd},
      {"get_pending_pairings", kA, {grant(), lock(), lan()}, {{"sessionToken", T}}, get_pending_pairings_cmd},
      {"approve_pairing", kA, {grant(), lock(), lan()}, {{"requestId", T}, {"sessionToken", T}}, approve_pairing_cmd},
      {"deny_pairing", kA, {grant(), lock(), lan()}, {{"requestId", T}, {"sessionToken", T}}, deny_pairing_cmd},
      // Backups
      {"restore_database", kA, {ek(), lock(), sw(), grant(), tx()},
       {{"source", T}, {"passphrase", OT}, {"locale", OT}, {"sessionToken", OT}}, restore_database_cmd},
      {"inspect_database_backup", kI, {}, {{"source", T}}, inspect_database_backup_cmd},
      {"backup_database", kA, {lock(), grant()},
       {{"destination", T}, {"passphrase", OT}, {"recoveryMode", OT}, {"sessionToken", T}}, backup_database_cmd},
      {"get_auto_backup_status", kA, {grant(), lock()}, {{"sessionToken", T}}, get_auto_backup_status_cmd},
      {"connect_auto_backup_account", kA, {lock(), grant()}, {{"locale", T}, {"sessionToken", T}},
       connect_auto_backup_account_cmd},
      {"configure_auto_backup", kA, {lock(), grant()},
       {{"destination", T}, {"intervalHours", I}, {"passphrase", OT}, {"sessionToken", T}}, configure_auto_backup_cmd},
      {"disable_auto_backup", kA, {grant(), lock()}, {{"sessionToken", T}}, disable_auto_backup_cmd},
      {"run_auto_backup_now", kA, {lock(), grant()}, {{"sessionToken", T}}, run_auto_backup_now_cmd},
      {"cloud_backup_now", kA, {lock(), grant()}, {{"sessionToken", T}}, cloud_backup_now_cmd},
      {"list_cloud_backups", kA, {grant(), lock()}, {{"sessionToken", T}}, list_cloud_backups_cmd},
      {"restore_cloud_backup", kA, {lock(), grant(), ek(), sw()},
       {{"backupId", T}, {"locale", OT}, {"sessionToken", T}}, restore_cloud_backup_cmd},
      // Maker services and diagnostics
      {"fetch_feature_flags_cmd", kA, {}, {{"product", T}}, fetch_feature_flags_cmd_cmd},
      {"fetch_announcements_cmd", kA, {}, {{"product", T}}, fetch_announcements_cmd_cmd},
      {"check_kill_switch_cmd", kA, {}, {{"product", T}, {"version", T}}, check_kill_switch_cmd_cmd},
      {"send_heartbeat_cmd", kA, {ek()},
       {{"product", T}, {"version", T}, {"os", T}, {"osVersion", OT}, {"deviceHash", T}}, send_heartbeat_cmd_cmd},
      {"report_crash_cmd", kA, {diag()}, {{"errorType", T}, {"errorMessage", T}}, report_crash_cmd_cmd},
      {"get_monitoring_consent", kI, {diag()}, {}, get_monitoring_consent_cmd},
      // The store client's gate joins this row when the store client exists.
      {"set_monitoring_consent", kA, {diag(), grant(), lock(), client()}, {{"enabled", B}, {"sessionToken", T}},
       set_monitoring_consent_cmd},
  };
}

}  // namespace

Error Call::invalid(const char* key, const std::string& reason) const {
  return Error{invalid_text(command_, key, reason)};
}

std::string not_available_text(std::string_view command) {
  return std::string(command) + " is not available in this build";
}

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : command_table())
    if (name == spec.name) return &spec;
  return nullptr;
}

Result<void> decode_call(const CommandSpec& spec, const StateRegistry& states, const json& args) {
  // A row without a handler needs no state; its arguments are still checked
  // so a caller's mistake shows the same way before and after it is built.
  if (spec.handler) {
    for (const StateSpec& s : spec.states)
      if (!s.present(states))
        return fail("Command " + std::string(spec.name) + " cannot run: the state for its parameter " + s.param +
                    " is not registered");
  }
  for (const ArgSpec& a : spec.args) {
    const json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(a.key);
      if (it != args.end()) v = &*it;
    }
    if (!v) {
      if (a.shape == ArgShape::OptionalText || a.shape == ArgShape::OptionalBoolean) continue;
      return fail(invalid_text(spec.name, a.key, std::string("the command needs the key ") + a.key));
    }
    if (!fits_shape(*v, a.shape))
      return fail(invalid_text(spec.name, a.key,
                               std::string("expected ") + shape_name(a.shape) + ", found " + json_kind(*v)));
  }
  return {};
}

void run_command(const CommandSpec& spec, StateRegistry& states, const json& args, shell::Responder& responder) {
  static const json kEmpty = json::object();
  const json& a = args.is_object() ? args : kEmpty;
  if (auto d = decode_call(spec, states, args); !d) {
    responder.reject(d.error().message);
    return;
  }
  if (!spec.handler) {
    responder.reject(not_available_text(spec.name));
    return;
  }
  std::string command(spec.name);
  Call call(states, a, command);
  Result<CommandReply> r = [&]() -> Result<CommandReply> {
    try {
      return spec.handler(call);
    } catch (const std::exception& e) {
      return fail(std::string(spec.name) + " failed: " + e.what());
    }
  }();
  if (r) responder.resolve_text(r->text());
  else responder.reject(r.error().message);
}

bool ipc_dispatch(StateRegistry& states, shell::Invocation& invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  if (!spec) return false;
  if (spec->kind == CommandKind::Inline) {
    run_command(*spec, states, invocation.args, *invocation.responder);
    return true;
  }
  shell::spawn_blocking([spec, &states, args = std::move(invocation.args), responder = invocation.responder] {
    run_command(*spec, states, args, *responder);
  });
  return true;
}

}  // namespace vpos
