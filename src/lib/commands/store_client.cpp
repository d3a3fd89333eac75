// The native commands of this PC's role setup (main PC, join, discovery, restart), the main PC's snapshots and the
// register's client of the store: each row of the command table with the handler that reads its decoded arguments and
// states and calls the module's command function. Part of the desktop program's command surface (see
// lib/commands/wiring.hpp), so the modules it calls, which the store server links too, never depend on the desktop.
#include "lib/commands/wiring.hpp"

#include "store_client/register_client.hpp"
#include "store_client/register_commands.hpp"
#include "store_client/command_path.hpp"
#include "store_client/store_request.hpp"
#include "store_client/component_package.hpp"
#include "store_client/discovery.hpp"
#include "store_client/join.hpp"
#include "store_client/host_plan.hpp"
#include "store_client/main_setup.hpp"
#include "store_service/backup/snapshot_set.hpp"
#include "db_crypto/role_files.hpp"
#include "common/time.hpp"
#include "shell/restart.hpp"
#include "lib/setup_states.hpp"

namespace vpos {

namespace {

using namespace wiring;

// Which role this PC has, whether the role setup must be shown, and a
// pending join with its code (a join file that cannot be read fails the
// status rather than being shown as no join).
Result<CommandReply> store_setup_status_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto dir, application_data_dir());
  std::optional<std::string> error = c.state<StoreSetupRuntime>().get();
  const bool main = store_main_exists(dir);
  VPOS_TRY_ASSIGN(auto pending, pending_join_view(dir, machine_uid()));
  ordered_json status = ordered_json::object();
  // A set-up main PC whose store service failed to start shows the setup again.
  status["required"] = store_setup_required(dir) || (main && error.has_value());
  status["main"] = main;
  status["pendingJoin"] = std::move(pending);
  status["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
  return status;
}

// Turns this PC into the store's main PC; the page restarts the program
// afterwards. The setup lock is held for the whole run, so no join runs
// meanwhile.
Result<json> store_setup_main_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto dir, application_data_dir());
  auto held = c.state<PairingLock>().hold();
  std::string password = c.text("password");
  MainSetupEnv env{c.state<DAG>(), c.state<DbLock>(),
                   [](const std::filesystem::path& d) { return install_store_component(d, shell::blocking_pool()); },
                   machine_uid()};
  if (auto r = store_setup_main(dir, password, c.optional_text("sessionToken"), env); !r)
    return std::unexpected(r.error());
  return json(nullptr);
}

// Repeats the install and the host plan for a main PC whose store did not
// come up, then restarts so the next start-up takes the store it started.
// The main PC's backups are its store's hourly snapshot sets: where they are
// and when the newest was written, for the Data tab. Null on any other PC.
Result<CommandReply> store_snapshot_status_cmd(Call&) {
  VPOS_TRY_ASSIGN(auto dir, application_data_dir());
  if (!store_main_exists(dir)) return ordered_json(nullptr);
  const std::filesystem::path folder = dir / kDefaultSnapshotDir;
  const SnapshotSetsSummary summary = summarize_snapshot_sets(folder);
  ordered_json status = ordered_json::object();
  status["folder"] = folder.string();
  status["sets"] = summary.complete;
  status["lastAt"] = summary.newest ? ordered_json(format_rfc3339_millis(*summary.newest)) : ordered_json(nullptr);
  return status;
}

Result<json> store_setup_retry_cmd(Call&) {
  VPOS_TRY_ASSIGN(auto dir, application_data_dir());
  auto install = [](const std::filesystem::path& d) { return install_store_component(d, shell::blocking_pool()); };
  auto plan = [](const std::filesystem::path& d) { return plan_main_pc_host(d, default_host_plan_env()); };
  VPOS_TRY(store_setup_retry(dir, install, plan));
  shell::request_app_restart();
  return json(nullptr);
}

// The join commands run one at a time under the setup lock; the directory
// is checked before the lock is taken and again inside (a main-PC setup or
// another join may have finished meanwhile).
Result<CommandReply> store_setup_join_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto dir, application_data_dir());
  VPOS_TRY(ensure_clean_setup_directory(dir));
  auto held = c.state<PairingLock>().hold();
  VPOS_TRY_ASSIGN(auto reply, store_setup_join(dir, c.text("endpoint"), c.text("name"), machine_uid()));
  return CommandReply(reply);
}
Result<CommandReply> store_setup_join_status_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto dir, application_data_dir());
  VPOS_TRY(ensure_clean_setup_directory(dir));
  auto held = c.state<PairingLock>().hold();
  VPOS_TRY_ASSIGN(auto reply, store_setup_join_status(dir, machine_uid()));
  return CommandReply(reply);
}
Result<json> store_setup_cancel_join_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto dir, application_data_dir());
  auto held = c.state<PairingLock>().hold();
  VPOS_TRY(store_setup_cancel_join(dir));
  return json(nullptr);
}
// About two seconds on a worker thread; no state is shared between calls.
Result<CommandReply> store_setup_discover_cmd(Call&) {
  VPOS_TRY_ASSIGN(auto stores, browse_store_services());
  return CommandReply(discovered_stores_json(stores));
}

// The mode comes from the connection loaded at start-up, not from the files
// now in the directory.
Result<CommandReply> store_register_status_cmd(Call& c) {
  VPOS_TRY_ASSIGN(auto dir, application_data_dir());
  const auto& connection = c.state<RegisterClient>().connection;
  if (!connection) return json{{"mode", "standalone"}};
  ordered_json status = ordered_json::object();
  status["mode"] = "register";
  status["storeId"] = connection->store_id;
  status["registerId"] = connection->register_id;
  status["main"] = store_main_exists(dir);
  return status;
}

// A completed setup ends this run; the next one starts on the new role files.
Result<json> store_setup_restart_cmd(Call&) {
  VPOS_TRY_ASSIGN(auto dir, application_data_dir());
  if (!store_main_exists(dir) && !store_register_exists(dir)) return fail("Setup is not complete");
  shell::request_app_restart();
  return json(nullptr);
}

Result<json> store_register_boot_cmd(Call& c) { return store_register_boot(c.state<RegisterClient>()); }
Result<json> store_register_login_cmd(Call& c) {
  return store_register_login(c.state<RegisterClient>(), c.text("pin"));
}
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
  VPOS_TRY_ASSIGN(auto dir, application_data_dir());
  return send_store_command(c.state<RegisterClient>(), dir, machine_uid(), c.text("command"), c.value("args"));
}

}  // namespace

std::vector<CommandSpec> store_client_commands() {
  using namespace wiring;
  return {
      {"store_setup_status", kI, {setup_rt()}, {}, store_setup_status_cmd},
      {"store_setup_main",
       kA,
       {grant(), pairing(), lock()},
       {{"password", T}, {"sessionToken", OT}},
       store_setup_main_cmd},
      {"store_setup_restart", kI, {}, {}, store_setup_restart_cmd},
      {"store_setup_retry", kA, {}, {}, store_setup_retry_cmd},
      {"store_snapshot_status", kA, {}, {}, store_snapshot_status_cmd},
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
      {"store_register_command",
       kA,
       {client()},
       {{"command", T}, {"args", A}, {"durable", B}},
       store_register_command_cmd},
      {"store_register_enroll",
       kA,
       {client()},
       {{"name", T}, {"endpoint", T}, {"destination", T}},
       store_register_enroll_cmd},
  };
}

}  // namespace vpos
