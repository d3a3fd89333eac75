#include "lan_sync/discovery.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/sql_statements.hpp"
#include "db_crypto/kept_database.hpp"
#include "lan_sync/lan_db.hpp"
#include "lan_sync/wire.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {

std::string truncate_utf8(std::string_view text, size_t budget) {
  if (text.size() <= budget) return std::string(text);
  size_t cut = budget;
  // Step back over continuation bytes to the start of the cut character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string lan_short_id(std::string_view terminal_id) {
  std::string out;
  for (auto it = terminal_id.rbegin(); it != terminal_id.rend() && out.size() < 8; ++it)
    if (std::isalnum(static_cast<unsigned char>(*it)) && static_cast<unsigned char>(*it) < 128) out += *it;
  std::reverse(out.begin(), out.end());
  return out.empty() ? "register" : out;
}

namespace {

// One body for a bare connection and for a round's kept statements: the
// reads below take either.
template <class Db>
Result<bool> pairable_now(Db& db) {
  VPOS_TRY_ASSIGN(const bool host, lan_role_is(db, "host"));
  if (!host) return false;
  VPOS_TRY_ASSIGN(auto until, read_lan_setting(db, "lan_sync_pairing_until"));
  if (!until) return false;
  auto t = lan_time_of(*until);
  return t && *t > std::chrono::system_clock::now();
}

template <class Db>
Result<std::string> display_name_of(Db& db) {
  VPOS_TRY_ASSIGN(auto store_name, read_lan_setting(db, "store_name"));
  VPOS_TRY_ASSIGN(auto terminal_code, read_lan_setting(db, "terminal_code"));
  std::string store = trim_space(store_name.value_or(""));
  std::string code = trim_space(terminal_code.value_or(""));
  if (!store.empty() && !code.empty()) return store + " \xC2\xB7 Register " + code;
  if (!store.empty()) return store;
  if (!code.empty()) return "Vorthane \xC2\xB7 Register " + code;
  return "Vorthane register";
}

template <class Db>
Result<MdnsService> service_description(Db& db) {
  VPOS_TRY_ASSIGN(auto id, read_terminal_id(db));
  std::string shortid = lan_short_id(id);
  VPOS_TRY_ASSIGN(auto display_name, display_name_of(db));
  VPOS_TRY_ASSIGN(auto role, read_lan_setting(db, "lan_sync_role"));
  VPOS_TRY_ASSIGN(const bool pairable, pairable_now(db));
  std::string name = truncate_utf8(display_name, 240);
  if (name.empty()) name = "Vorthane register";
  MdnsService s;
  s.type = kLanServiceType;
  s.instance = "V-" + shortid;
  s.host = "vorthane-" + shortid + ".local.";
  s.port = kLanSyncPort;
  s.identity_key = "terminal_id";
  s.txt = {{"terminal_id", id},
           {"display_name", name},
           {"role", role.value_or("")},
           {"pairable", pairable ? "1" : "0"},
           {"protocol", "1"}};
  for (const auto& [k, v] : s.txt)
    if (k.size() + 1 + v.size() > 255) return fail("Build LAN discovery service: TXT entry " + k + " is too long");
  return s;
}

}  // namespace

Result<bool> lan_pairable_now(sqlite3* db) { return pairable_now(db); }
Result<std::string> lan_display_name(sqlite3* db) { return display_name_of(db); }
Result<MdnsService> lan_service_description(sqlite3* db) { return service_description(db); }
Result<MdnsService> lan_service_description(StatementCache& db) { return service_description(db); }

namespace {

void register_description(const LanApp& app, const Result<MdnsService>& service) {
  auto log = logger("app_lib::lan_sync");
  if (!service) {
    log->warn("LAN discovery advertisement failed: {}", service.error().message);
    return;
  }
  if (!app.runtime) return;
  auto daemon = std::static_pointer_cast<MdnsDaemon>(app.runtime->daemon());
  if (!daemon) return;
  if (auto r = daemon->register_service(*service); !r)
    log->warn("LAN discovery registration failed: {}", r.error().message);
}

}  // namespace

void advertise_lan_register(const LanApp& app, KeptDatabase* kept) {
  std::optional<Result<MdnsService>> service;
  {
    // Under the file fence, like every background reader of pos.db: the
    // exit, re-encryption and restore remove or replace the file, and a
    // connection open meanwhile would hold it ("database is locked"). Not
    // under DbLock: these reads see what was committed beside a sale or a
    // frontend transaction, and the loop runs this after every round a sale
    // wakes, so queued for DbLock it would hold up the next sale.
    std::optional<DbLock::FenceGuard> fenced;
    if (app.db_lock) fenced.emplace(app.db_lock->enter_fence());
    auto skipped = [](const Error& e) {
      logger("app_lib::lan_sync")->debug("LAN discovery advertisement skipped: {}", e.message);
    };
    if (kept) {
      auto s = kept->statements(app.data_dir / "pos.db");
      if (!s) return skipped(s.error());
      service = lan_service_description(**s);
      kept->settle();
    } else {
      auto db = open_lan_database(app);
      if (!db) return skipped(db.error());
      service = lan_service_description(db->get());
    }
  }  // a connection of its own is closed before the fence is left
  register_description(app, *service);
}

void advertise_lan_register(const LanApp& app, sqlite3* db) { register_description(app, lan_service_description(db)); }

void handle_lan_discovery_event(const LanApp& app, const MdnsEvent& e) {
  LanSyncRuntime& rt = *app.runtime;
  if (e.kind == MdnsEvent::Kind::Removed) {
    std::lock_guard l(rt.peers_mutex);
    std::erase_if(rt.discovered, [&](const auto& kv) { return kv.second.resolved_name == e.fullname; });
    return;
  }
  if (e.kind == MdnsEvent::Kind::Ended) {
    logger("app_lib::lan_sync")->debug("LAN register discovery stopped: {}", e.error);
    return;
  }
  auto found = lan_peer_from_event(e);
  if (!found) return;
  LanDiscoveredPeer& peer = *found;
  {
    std::lock_guard l(rt.peers_mutex);
    auto it = rt.discovered.find(peer.terminal_id);
    if (it == rt.discovered.end() && rt.discovered.size() >= kMaxDiscoveredRegisters) return;
    rt.discovered[peer.terminal_id] = peer;
  }
  auto guard = app.db_lock->read();
  auto db = open_lan_database(app);
  if (!db) return;
  auto moved = sql_run(db->get(), kNoLabel,
                       "UPDATE lan_sync_peers SET endpoint = $1, last_error = NULL WHERE peer_terminal_id = $2 "
                       "AND endpoint <> $1",
                       peer.endpoint, peer.terminal_id);
  if (moved && sqlite3_changes(db->get()) > 0) notify_lan_sync(rt);
}

void start_lan_discovery(const LanApp& app, const MdnsOptions& given) {
  auto log = logger("app_lib::lan_sync");
  MdnsOptions options = given;
  if (options.host_name.empty()) {
    DbLock::Guard guard;
    if (app.db_lock) guard = app.db_lock->read();
    if (auto db = open_lan_database(app))
      if (auto id = read_terminal_id(db->get())) options.host_name = "vorthane-" + lan_short_id(*id);
  }
  auto daemon = MdnsDaemon::create(options);
  if (!daemon) {
    log->warn("LAN register discovery unavailable: {}", daemon.error().message);
    return;
  }
  LanApp copy = app;
  if (auto b = (*daemon)->browse(kLanServiceType, [copy](const MdnsEvent& e) { handle_lan_discovery_event(copy, e); });
      !b) {
    log->warn("LAN register discovery browse failed: {}", b.error().message);
    (*daemon)->shutdown();
    return;
  }
  app.runtime->replace_discovery_daemon(*daemon);
  advertise_lan_register(app);
}

Result<json> get_discovered_peers(const LanApp& app, const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto who, require_admin(*app.grant, token));
  auto guard = app.db_lock->read();
  VPOS_TRY(check_session(*app.grant, who.session_token));
  std::string own;
  {
    VPOS_TRY_ASSIGN(auto db, open_lan_database(app));
    if (auto p = require_permission(*app.grant, who.session_token, db.get(), "manage_data"); !p)
      return std::unexpected(p.error());
    VPOS_TRY_ASSIGN(auto id, read_terminal_id(db.get()));
    own = id;
  }
  std::lock_guard l(app.runtime->peers_mutex);
  VPOS_TRY(check_session(*app.grant, who.session_token));
  json out = json::array();
  for (const auto& [id, p] : app.runtime->discovered) {
    if (!p.pairable || id == own) continue;
    nlohmann::ordered_json o;
    o["terminal_id"] = p.terminal_id;
    o["display_name"] = p.display_name;
    o["endpoint"] = p.endpoint;
    o["pairable"] = p.pairable;
    out.push_back(json(o));
  }
  return out;
}

}  // namespace vpos
