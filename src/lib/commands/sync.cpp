// The native commands of the cloud outbox push and status, and LAN pairing and sync between registers: each row of the
// command table with the handler that reads its decoded arguments and states and calls the module's command function.
// Part of the desktop program's command surface (see lib/commands/wiring.hpp), so the modules it calls, which the store
// server links too, never depend on the desktop.
#include "lib/commands/wiring.hpp"

#include "lan_sync/discovery.hpp"
#include "lan_sync/pairing_commands.hpp"
#include "lan_sync/sync_rounds.hpp"
#include "lib/sync_handles.hpp"
#include "lib/lan_sync_runtime.hpp"
#include "db_crypto/role_files.hpp"

namespace vpos {

namespace {

using namespace wiring;

// LAN sync: the commands reach the database, the LAN runtime and the session
// through one application handle.
LanApp lan_of(Call& c) { return desktop_lan_app(c.state<DbLock>(), c.state<LSR>(), c.state<DAG>()); }
Result<CommandReply> lan_reply(Result<ordered_json> r) {
  if (!r) return std::unexpected(r.error());
  return CommandReply(*r);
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
Result<json> get_pairing_progress_cmd(Call& c) { return get_pairing_progress(lan_of(c), c.text("sessionToken")); }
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

}  // namespace

std::vector<CommandSpec> sync_commands() {
  using namespace wiring;
  return {
      {"sync_now", kA, {lock(), ek()}, {}, sync_now_cmd},
      {"get_sync_status", kA, {lock(), ek()}, {}, get_sync_status_cmd},
      {"create_invite", kA, {grant(), lock(), lan()}, {{"sessionToken", T}}, create_invite_cmd},
      {"pair_peer",
       kA,
       {grant(), lock(), lan()},
       {{"endpoint", T}, {"pairingCode", T}, {"sessionToken", T}},
       pair_peer_cmd},
      {"sync_lan_now", kA, {grant(), lock(), lan()}, {{"sessionToken", T}}, sync_lan_now_cmd},
      {"get_status", kA, {grant(), lock(), lan()}, {{"sessionToken", T}}, get_status_cmd},
      {"get_discovered_peers", kA, {grant(), lan(), lock()}, {{"sessionToken", T}}, get_discovered_peers_cmd},
      {"open_pairing_window", kA, {grant(), lock(), lan()}, {{"sessionToken", T}}, open_pairing_window_cmd},
      {"request_pairing",
       kA,
       {grant(), lan(), lock()},
       {{"peerTerminalId", T}, {"sessionToken", T}},
       request_pairing_cmd},
      {"get_pairing_status",
       kA,
       {grant(), lock(), lan()},
       {{"requestId", T}, {"sessionToken", T}},
       get_pairing_status_cmd},
      {"get_active_pairing_request",
       kA,
       {grant(), lock(), lan()},
       {{"sessionToken", T}},
       get_active_pairing_request_cmd},
      {"get_pairing_progress", kA, {grant(), lock(), lan()}, {{"sessionToken", T}}, get_pairing_progress_cmd},
      {"get_pending_pairings", kA, {grant(), lock(), lan()}, {{"sessionToken", T}}, get_pending_pairings_cmd},
      {"approve_pairing", kA, {grant(), lock(), lan()}, {{"requestId", T}, {"sessionToken", T}}, approve_pairing_cmd},
      {"deny_pairing", kA, {grant(), lock(), lan()}, {{"requestId", T}, {"sessionToken", T}}, deny_pairing_cmd},
  };
}

}  // namespace vpos
