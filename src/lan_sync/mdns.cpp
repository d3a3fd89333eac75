#include "lan_sync/mdns.hpp"

#include "common/log.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <avahi-core/rr.h>

#include <algorithm>
#include <condition_variable>
#include <net/if.h>
#include <strings.h>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vpos {

namespace {

// "_x._tcp.local." -> "_x._tcp"
std::string avahi_type(const std::string& type) {
  std::string t = type;
  if (t.ends_with(".")) t.pop_back();
  if (t.ends_with(".local")) t.resize(t.size() - 6);
  return t;
}

std::string full_name(const char* name, const char* type, const char* domain) {
  std::string out = std::string(name ? name : "") + "." + (type ? type : "") + "." + (domain ? domain : "local");
  if (!out.ends_with(".")) out += '.';
  return out;
}

std::vector<std::pair<std::string, std::string>> txt_pairs(AvahiStringList* txt) {
  std::vector<std::pair<std::string, std::string>> out;
  // A parsed list holds the wire's entries last first.
  for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
    std::string entry(reinterpret_cast<const char*>(avahi_string_list_get_text(l)), avahi_string_list_get_size(l));
    size_t eq = entry.find('=');
    if (eq == std::string::npos) out.emplace_back(entry, "");
    else out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Avahi keeps string lists last entry first and writes them to the wire in
// reverse, so adding in order puts the first entry first on the wire.
AvahiStringList* txt_list(const std::vector<std::pair<std::string, std::string>>& txt) {
  AvahiStringList* l = nullptr;
  for (const auto& [k, v] : txt) l = avahi_string_list_add_pair(l, k.c_str(), v.c_str());
  return l;
}

// The value of `key` among TXT entries, matched without regard to case.
std::string txt_value(const std::vector<std::pair<std::string, std::string>>& txt, const std::string& key) {
  for (const auto& [k, v] : txt)
    if (strcasecmp(k.c_str(), key.c_str()) == 0) return v;
  return {};
}

}  // namespace

struct MdnsDaemon::Impl {
  bool embedded = false;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiServer* server = nullptr;

  std::function<void(const MdnsEvent&)> on_event;
  std::string browse_type;
  void* browser = nullptr;
  // Live resolvers by interface, protocol and name, so changes keep coming.
  std::map<std::tuple<int, int, std::string>, void*> resolvers;

  // The one registered service and its group; `added` while the group holds
  // its records (committed, not reset since).
  void* group = nullptr;
  bool added = false;
  MdnsService service;
  std::string registered_name;

  // Instance names of the registered type that other advertisers hold, with
  // the identity each announced (service.identity_key's TXT value), as the
  // browse's resolutions and the watch on the registered name's TXT records
  // heard them. Probing alone does not keep two responders off one name: a
  // holder that answers a probe late (a busy machine) lets the newcomer
  // claim the name too, and while both hold it every browser pairs one's
  // TXT with the other's address. So a name heard held by another is never
  // claimed, and of two that hold one name the one whose identity sorts
  // later takes the alternative.
  std::map<std::string, std::string> claims;
  static constexpr size_t kMaxClaims = 256;  // adverts are unauthenticated
  void* name_watch = nullptr;                // TXT record browser on the registered name
  std::string watched_name;

  // Events are handed to on_event on a thread of their own, so a slow
  // handler never holds up the responder.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<MdnsEvent> queue;
  bool stopping = false;
  bool halted = false;  // the poll stopped by halt()
  std::thread dispatcher;

  void push(MdnsEvent e) {
    {
      std::lock_guard l(queue_mutex);
      queue.push_back(std::move(e));
    }
    queue_cv.notify_all();
  }
  void dispatch_loop() {
    while (true) {
      MdnsEvent e;
      {
        std::unique_lock l(queue_mutex);
        queue_cv.wait(l, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        e = std::move(queue.front());
        queue.pop_front();
      }
      if (on_event) on_event(e);
      if (e.kind == MdnsEvent::Kind::Ended) return;
    }
  }

  // --- resolving -----------------------------------------------------------
  static void on_resolved_common(Impl* self, int interface, int protocol, bool found, const char* name,
                                 const char* type, const char* domain, const char* host, const AvahiAddress* a,
                                 uint16_t port, AvahiStringList* txt) {
    if (!found) return;
    MdnsEvent e;
    e.kind = MdnsEvent::Kind::Resolved;
    e.type = std::string(type ? type : "") + "." + (domain ? domain : "local") + ".";
    e.fullname = full_name(name, type, domain);
    e.host = host ? host : "";
    if (!e.host.empty() && !e.host.ends_with(".")) e.host += '.';
    if (a) {
      char buf[AVAHI_ADDRESS_STR_MAX];
      avahi_address_snprint(buf, sizeof buf, a);
      std::string text = buf;
      // A link-local address is only reachable on the link it was heard on.
      if (a->proto == AVAHI_PROTO_INET6 && a->data.ipv6.address[0] == 0xfe &&
          (a->data.ipv6.address[1] & 0xc0) == 0x80 && interface > 0) {
        char name[IF_NAMESIZE];
        text += '%' + std::string(if_indextoname(unsigned(interface), name) ? name : std::to_string(interface));
      }
      (a->proto == AVAHI_PROTO_INET ? e.ipv4 : e.ipv6).push_back(text);
    }
    e.port = port;
    e.txt = txt_pairs(txt);
    (void)protocol;
    if (name && type) self->heard(name, type, e.txt);
    self->push(std::move(e));
  }
  static void client_resolved(AvahiServiceResolver*, AvahiIfIndex i, AvahiProtocol p, AvahiResolverEvent ev,
                              const char* name, const char* type, const char* domain, const char* host,
                              const AvahiAddress* a, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                              void* ud) {
    on_resolved_common(static_cast<Impl*>(ud), i, p, ev == AVAHI_RESOLVER_FOUND, name, type, domain, host, a, port,
                       txt);
  }
  static void server_resolved(AvahiSServiceResolver*, AvahiIfIndex i, AvahiProtocol p, AvahiResolverEvent ev,
                              const char* name, const char* type, const char* domain, const char* host,
                              const AvahiAddress* a, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                              void* ud) {
    on_resolved_common(static_cast<Impl*>(ud), i, p, ev == AVAHI_RESOLVER_FOUND, name, type, domain, host, a, port,
                       txt);
  }

  // --- browsing ------------------------------------------------------------
  void browsed(int i, int p, AvahiBrowserEvent ev, const char* name, const char* type, const char* domain) {
    auto key = std::make_tuple(i, p, std::string(name ? name : ""));
    if (ev == AVAHI_BROWSER_NEW) {
      if (resolvers.contains(key)) return;
      void* r =
          embedded ? static_cast<void*>(avahi_s_service_resolver_new(server, i, p, name, type, domain, AVAHI_PROTO_INET,
                                                                     AvahiLookupFlags(0), server_resolved, this))
                   : static_cast<void*>(avahi_service_resolver_new(client, i, p, name, type, domain, AVAHI_PROTO_INET,
                                                                   AvahiLookupFlags(0), client_resolved, this));
      if (r) resolvers[key] = r;
    } else if (ev == AVAHI_BROWSER_REMOVE) {
      if (auto it = resolvers.find(key); it != resolvers.end()) {
        free_resolver(it->second);
        resolvers.erase(it);
      }
      // Gone from every interface: tell the listener.
      bool elsewhere = false;
      for (const auto& [k, _] : resolvers)
        if (std::get<2>(k) == std::get<2>(key)) elsewhere = true;
      if (!elsewhere) {
        if (name && same_type(type)) claims.erase(name);
        MdnsEvent e;
        e.kind = MdnsEvent::Kind::Removed;
        e.type = std::string(type ? type : "") + "." + (domain ? domain : "local") + ".";
        e.fullname = full_name(name, type, domain);
        push(std::move(e));
      }
    } else if (ev == AVAHI_BROWSER_FAILURE) {
      MdnsEvent e;
      e.kind = MdnsEvent::Kind::Ended;
      e.error = embedded ? avahi_strerror(avahi_server_errno(server)) : avahi_strerror(avahi_client_errno(client));
      push(std::move(e));
    } else {
      push(MdnsEvent{});
    }
  }
  void free_resolver(void* r) {
    if (embedded) avahi_s_service_resolver_free(static_cast<AvahiSServiceResolver*>(r));
    else avahi_service_resolver_free(static_cast<AvahiServiceResolver*>(r));
  }
  static void client_browsed(AvahiServiceBrowser*, AvahiIfIndex i, AvahiProtocol p, AvahiBrowserEvent ev,
                             const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* ud) {
    static_cast<Impl*>(ud)->browsed(i, p, ev, name, type, domain);
  }
  static void server_browsed(AvahiSServiceBrowser*, AvahiIfIndex i, AvahiProtocol p, AvahiBrowserEvent ev,
                             const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* ud) {
    static_cast<Impl*>(ud)->browsed(i, p, ev, name, type, domain);
  }

  // --- publishing ----------------------------------------------------------
  bool same_type(const char* type) const {
    return type && !service.type.empty() && avahi_type(service.type) == avahi_type(type);
  }
  std::string own_identity() const {
    return service.identity_key.empty() ? std::string() : txt_value(service.txt, service.identity_key);
  }
  bool held_by_other(const std::string& name) const {
    auto it = claims.find(name);
    return it != claims.end() && it->second != own_identity();
  }
  static std::string alternative(const std::string& name) {
    char* alt = avahi_alternative_service_name(name.c_str());
    std::string out = alt;
    avahi_free(alt);
    return out;
  }
  // The first of name and its alternatives that no other advertiser holds.
  std::string free_name(std::string name) const {
    for (int n = 0; n < 64 && held_by_other(name); ++n) name = alternative(name);
    return name;
  }
  // An advertiser of our type announced `identity` under instance `name`.
  void heard(const std::string& name, const char* type, const std::vector<std::pair<std::string, std::string>>& txt) {
    if (service.identity_key.empty() || !same_type(type)) return;
    std::string identity = txt_value(txt, service.identity_key);
    if (identity.empty()) return;
    std::string own = own_identity();
    if (identity == own) return;
    if (!claims.contains(name) && claims.size() >= kMaxClaims) return;
    claims[name] = identity;
    // Both hold our name: the later identity yields, so exactly one moves.
    if (group && name == registered_name && own > identity) {
      registered_name = free_name(alternative(registered_name));
      reset_group();
      add_service();
    }
  }
  void watch_name() {
    if (service.identity_key.empty() || watched_name == registered_name) return;
    free_name_watch();
    char full[AVAHI_DOMAIN_NAME_MAX];
    std::string type = avahi_type(service.type);
    if (avahi_service_name_join(full, sizeof full, registered_name.c_str(), type.c_str(), "local") < 0) return;
    if (embedded) {
      AvahiKey* k = avahi_key_new(full, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT);
      if (!k) return;
      name_watch = avahi_s_record_browser_new(server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, k,
                                              AVAHI_LOOKUP_USE_MULTICAST, server_watched, this);
      avahi_key_unref(k);
    } else {
      name_watch = avahi_record_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, full, AVAHI_DNS_CLASS_IN,
                                            AVAHI_DNS_TYPE_TXT, AvahiLookupFlags(0), client_watched, this);
    }
    if (name_watch) watched_name = registered_name;
  }
  void free_name_watch() {
    if (name_watch) {
      if (embedded) avahi_s_record_browser_free(static_cast<AvahiSRecordBrowser*>(name_watch));
      else avahi_record_browser_free(static_cast<AvahiRecordBrowser*>(name_watch));
    }
    name_watch = nullptr;
    watched_name.clear();
  }
  void watched(AvahiBrowserEvent ev, AvahiStringList* txt) {
    std::string name = watched_name;  // heard() may move the watch
    if (ev == AVAHI_BROWSER_NEW) {
      heard(name, service.type.c_str(), txt_pairs(txt));
    } else if (ev == AVAHI_BROWSER_REMOVE && !service.identity_key.empty()) {
      auto it = claims.find(name);
      if (it != claims.end() && it->second == txt_value(txt_pairs(txt), service.identity_key)) claims.erase(it);
    }
  }
  static void server_watched(AvahiSRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent ev, AvahiRecord* r,
                             AvahiLookupResultFlags, void* ud) {
    if (r && r->key->type == AVAHI_DNS_TYPE_TXT) static_cast<Impl*>(ud)->watched(ev, r->data.txt.string_list);
  }
  static void client_watched(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent ev, const char*,
                             uint16_t, uint16_t type, const void* rdata, size_t size, AvahiLookupResultFlags,
                             void* ud) {
    if (type != AVAHI_DNS_TYPE_TXT || !rdata) return;
    AvahiStringList* txt = nullptr;
    if (avahi_string_list_parse(rdata, size, &txt) < 0) return;
    static_cast<Impl*>(ud)->watched(ev, txt);
    avahi_string_list_free(txt);
  }

  int add_service() {
    if (embedded && avahi_server_get_state(server) != AVAHI_SERVER_RUNNING) return 0;  // published once running
    registered_name = free_name(registered_name);
    watch_name();
    AvahiStringList* txt = txt_list(service.txt);
    std::string type = avahi_type(service.type);
    // The SRV record names the responder's own host, which is the service's
    // host name unless another host took that name first.
    const char* host = nullptr;
    int rc;
    if (embedded)
      rc = avahi_server_add_service_strlst(server, static_cast<AvahiSEntryGroup*>(group), AVAHI_IF_UNSPEC,
                                           AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), registered_name.c_str(),
                                           type.c_str(), nullptr, host, service.port, txt);
    else
      rc = avahi_entry_group_add_service_strlst(static_cast<AvahiEntryGroup*>(group), AVAHI_IF_UNSPEC,
                                                AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), registered_name.c_str(),
                                                type.c_str(), nullptr, nullptr, service.port, txt);
    avahi_string_list_free(txt);
    if (rc < 0) return rc;
    rc = embedded ? avahi_s_entry_group_commit(static_cast<AvahiSEntryGroup*>(group))
                  : avahi_entry_group_commit(static_cast<AvahiEntryGroup*>(group));
    added = rc >= 0;
    return rc;
  }
  // New TXT values for the records already out: announced in place, with no
  // goodbye and no new probe, so browsers never see the service leave.
  int update_txt() {
    AvahiStringList* txt = txt_list(service.txt);
    std::string type = avahi_type(service.type);
    int rc = embedded
                 ? avahi_server_update_service_txt_strlst(server, static_cast<AvahiSEntryGroup*>(group),
                                                          AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                          registered_name.c_str(), type.c_str(), nullptr, txt)
                 : avahi_entry_group_update_service_txt_strlst(static_cast<AvahiEntryGroup*>(group), AVAHI_IF_UNSPEC,
                                                               AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                               registered_name.c_str(), type.c_str(), nullptr, txt);
    avahi_string_list_free(txt);
    return rc;
  }
  void reset_group() {
    added = false;
    if (!group) return;
    if (embedded) avahi_s_entry_group_reset(static_cast<AvahiSEntryGroup*>(group));
    else avahi_entry_group_reset(static_cast<AvahiEntryGroup*>(group));
  }
  // Another responder holds the name: take the alternative one.
  void collided() {
    registered_name = free_name(alternative(registered_name));
    reset_group();
    add_service();
  }
  static void client_group(AvahiEntryGroup*, AvahiEntryGroupState s, void* ud) {
    if (s == AVAHI_ENTRY_GROUP_COLLISION) static_cast<Impl*>(ud)->collided();
  }
  static void server_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState s, void* ud) {
    if (s == AVAHI_ENTRY_GROUP_COLLISION) static_cast<Impl*>(ud)->collided();
  }
  // The embedded responder's own host name: on a collision it takes the
  // alternative name, and once running again the service is published anew.
  static void server_state(AvahiServer* s, AvahiServerState state, void* ud) {
    Impl* self = static_cast<Impl*>(ud);
    if (state == AVAHI_SERVER_COLLISION) {
      char* alt = avahi_alternative_host_name(avahi_server_get_host_name(s));
      avahi_server_set_host_name(s, alt);
      avahi_free(alt);
    } else if (state == AVAHI_SERVER_REGISTERING) {
      self->reset_group();
    } else if (state == AVAHI_SERVER_RUNNING && self->group && !self->registered_name.empty()) {
      self->reset_group();
      self->add_service();
    }
  }

  void lock() { avahi_threaded_poll_lock(poll); }
  void unlock() { avahi_threaded_poll_unlock(poll); }

  void halt() {
    if (!poll || halted) return;
    avahi_threaded_poll_stop(poll);
    halted = true;
    end_dispatcher();
  }

  void end_dispatcher() {
    {
      std::lock_guard l(queue_mutex);
      stopping = true;
    }
    queue_cv.notify_all();
    if (dispatcher.joinable()) dispatcher.join();
  }

  void stop() {
    if (!poll) return;
    if (!halted) avahi_threaded_poll_stop(poll);
    for (auto& [_, r] : resolvers) free_resolver(r);
    resolvers.clear();
    free_name_watch();
    if (browser) {
      if (embedded) avahi_s_service_browser_free(static_cast<AvahiSServiceBrowser*>(browser));
      else avahi_service_browser_free(static_cast<AvahiServiceBrowser*>(browser));
      browser = nullptr;
    }
    if (group) {
      if (embedded) avahi_s_entry_group_free(static_cast<AvahiSEntryGroup*>(group));
      else avahi_entry_group_free(static_cast<AvahiEntryGroup*>(group));
      group = nullptr;
    }
    if (server) avahi_server_free(server);
    if (client) avahi_client_free(client);
    server = nullptr;
    client = nullptr;
    avahi_threaded_poll_free(poll);
    poll = nullptr;
    end_dispatcher();
  }
};

bool mdns_embedded_requested() {
  const char* v = std::getenv("VORTHANE_MDNS_EMBEDDED");
  return v && std::string_view(v) == "1";
}

MdnsDaemon::MdnsDaemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MdnsDaemon::~MdnsDaemon() { shutdown(); }
bool MdnsDaemon::embedded() const { return impl_->embedded; }

Result<std::shared_ptr<MdnsDaemon>> MdnsDaemon::create(const MdnsOptions& options) {
  // The embedded responder's own messages go to our log at debug level.
  avahi_set_log_function([](AvahiLogLevel, const char* text) { logger("app_lib::lan_sync")->debug("mDNS: {}", text); });
  auto impl = std::make_unique<Impl>();
  impl->poll = avahi_threaded_poll_new();
  if (!impl->poll) return fail("could not create the mDNS event loop");
  int error = 0;
  if (!options.embedded && !mdns_embedded_requested())
    impl->client = avahi_client_new(avahi_threaded_poll_get(impl->poll), AvahiClientFlags(0), nullptr, nullptr, &error);
  if (!impl->client) {
    impl->embedded = true;
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.publish_workstation = 0;
    config.publish_hinfo = 0;
    config.publish_domain = 0;
    config.use_ipv6 = 0;
    // IPv4 only: with link-local AAAA records too, two registers whose host
    // names collide can each win one record and lose the other, and rename
    // in step for ever instead of one of them taking the alternative name.
    config.publish_aaaa_on_ipv4 = 0;
    config.publish_a_on_ipv6 = 0;
    if (options.publish_nothing) {
      config.publish_addresses = 0;
      config.disable_publishing = 1;
    }
    if (!options.host_name.empty()) {
      avahi_free(config.host_name);
      config.host_name = avahi_strdup(options.host_name.c_str());
    }
    impl->server =
        avahi_server_new(avahi_threaded_poll_get(impl->poll), &config, Impl::server_state, impl.get(), &error);
    avahi_server_config_free(&config);
    if (!impl->server) {
      avahi_threaded_poll_free(impl->poll);
      impl->poll = nullptr;
      return fail(avahi_strerror(error));
    }
  }
  if (avahi_threaded_poll_start(impl->poll) < 0) {
    impl->stop();
    return fail("could not start the mDNS event loop");
  }
  Impl* raw = impl.get();
  raw->dispatcher = std::thread([raw] { raw->dispatch_loop(); });
  return std::make_shared<MdnsDaemon>(std::move(impl));
}

Result<> MdnsDaemon::browse(const std::string& type, std::function<void(const MdnsEvent&)> on_event) {
  Impl& d = *impl_;
  d.lock();
  d.on_event = std::move(on_event);
  d.browse_type = avahi_type(type);
  if (d.embedded)
    d.browser = avahi_s_service_browser_new(d.server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, d.browse_type.c_str(),
                                            nullptr, AvahiLookupFlags(0), Impl::server_browsed, &d);
  else
    d.browser = avahi_service_browser_new(d.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, d.browse_type.c_str(), nullptr,
                                          AvahiLookupFlags(0), Impl::client_browsed, &d);
  std::string error;
  if (!d.browser)
    error = d.embedded ? avahi_strerror(avahi_server_errno(d.server)) : avahi_strerror(avahi_client_errno(d.client));
  d.unlock();
  if (!error.empty()) return fail(error);
  return {};
}

Result<> MdnsDaemon::register_service(const MdnsService& service) {
  Impl& d = *impl_;
  d.lock();
  // Only new TXT values: updated in place. The same service again: nothing
  // to do. Anything else names other records: withdrawn and added anew.
  const MdnsService& was = d.service;
  bool same_records = was.type == service.type && was.instance == service.instance && was.host == service.host &&
                      was.port == service.port && was.identity_key == service.identity_key;
  bool same_txt = was.txt == service.txt;
  auto old_txt = was.txt;
  d.service = service;
  if (!same_records || d.registered_name.empty()) d.registered_name = service.instance;
  int rc = 0;
  if (!d.group) {
    if (d.embedded) d.group = avahi_s_entry_group_new(d.server, Impl::server_group, &d);
    else d.group = avahi_entry_group_new(d.client, Impl::client_group, &d);
    if (!d.group) rc = d.embedded ? avahi_server_errno(d.server) : avahi_client_errno(d.client);
    else rc = d.add_service();
  } else if (d.added && same_records) {
    // A refused update is tried again by the next registration.
    if (!same_txt && (rc = d.update_txt()) < 0) d.service.txt = std::move(old_txt);
  } else {
    d.reset_group();
    rc = d.add_service();
  }
  d.unlock();
  if (rc < 0) return fail(avahi_strerror(rc));
  return {};
}

void MdnsDaemon::shutdown() {
  if (impl_) impl_->stop();
}

void MdnsDaemon::halt() {
  if (impl_) impl_->halt();
}

}  // namespace vpos
