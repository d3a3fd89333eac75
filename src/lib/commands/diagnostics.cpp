// The native commands of the maker's feature flags, announcements, kill switch and heartbeat, crash reports and the
// monitoring consent: each row of the command table with the handler that reads its decoded arguments and states and
// calls the module's command function. Part of the desktop program's command surface (see lib/commands/wiring.hpp), so
// the modules it calls, which the store server links too, never depend on the desktop.
#include "lib/commands/wiring.hpp"

#include "admin_api/remote_config.hpp"
#include "diagnostics/crash_reports.hpp"
#include "diagnostics/spool.hpp"
#include "store_client/register_client.hpp"
#include "store_client/command_path.hpp"
#include "store_client/register_commands.hpp"
#include "store_client/store_request.hpp"
#include "db_crypto/role_files.hpp"

namespace vpos {

namespace {

using namespace wiring;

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
    VPOS_TRY_ASSIGN(auto current, require_cashier_session(client));
    if (!token || *token != current) return fail("Data management permission required");
    return {};
  };
  context.register_authorize = [&client, same_cashier](const std::optional<std::string>& token) -> Result<> {
    if (auto r = same_cashier(token); !r) return r;
    VPOS_TRY_ASSIGN(auto dir, application_data_dir());
    VPOS_TRY(send_store_command(client, dir, machine_uid(), "store.getMonitoringAuthorization", json::array()));
    return same_cashier(token);
  };
  context.register_recheck = same_cashier;
  return set_monitoring_consent(c.state<Runtime>(), c.boolean("enabled"), c.text("sessionToken"), context);
}

}  // namespace

std::vector<CommandSpec> diagnostics_commands() {
  using namespace wiring;
  return {
      {"fetch_feature_flags_cmd", kA, {}, {{"product", T}}, fetch_feature_flags_cmd_cmd},
      {"fetch_announcements_cmd", kA, {}, {{"product", T}}, fetch_announcements_cmd_cmd},
      {"check_kill_switch_cmd", kA, {}, {{"product", T}, {"version", T}}, check_kill_switch_cmd_cmd},
      {"send_heartbeat_cmd",
       kA,
       {ek()},
       {{"product", T}, {"version", T}, {"os", T}, {"osVersion", OT}, {"deviceHash", T}},
       send_heartbeat_cmd_cmd},
      {"report_crash_cmd", kA, {diag()}, {{"errorType", T}, {"errorMessage", T}}, report_crash_cmd_cmd},
      {"get_monitoring_consent", kI, {diag()}, {}, get_monitoring_consent_cmd},
      // The store client's gate joins this row when the store client exists.
      {"set_monitoring_consent",
       kA,
       {diag(), grant(), lock(), client()},
       {{"enabled", B}, {"sessionToken", T}},
       set_monitoring_consent_cmd},
  };
}

}  // namespace vpos
