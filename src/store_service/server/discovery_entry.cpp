#include "store_service/server/discovery_entry.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "db_crypto/crypto.hpp"

namespace vpos {

struct StoreDiscovery {
  std::shared_ptr<MdnsDaemon> daemon;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread refresher;
};

namespace {

// The first `count` characters of text (a cut never splits a character).
std::string first_characters(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t n = 0; n < count && at < text.size(); ++n) {
    auto seq = utf8_sequence_at(text, at);
    at += seq ? seq->length : 1;
  }
  return std::string(text.substr(0, std::min(at, text.size())));
}

std::string pc_name() {
  if (const char* v = std::getenv("COMPUTERNAME")) return first_characters(v, 50);
  if (const char* v = std::getenv("HOSTNAME")) return first_characters(v, 50);
  return "Vorthane PC";
}

std::optional<std::string> read_store_name(ConnectionPool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::nullopt;
  auto value = sqlite_query_text(conn->get(), "SELECT value FROM settings WHERE key='store_name'");
  if (!value) return std::nullopt;
  return *value;
}

void refresh_loop(StoreDiscovery& d, std::shared_ptr<ConnectionPool> pool, std::string store_id, uint16_t port,
                  std::chrono::steady_clock::duration every) {
  for (;;) {
    if (pool->is_closed()) break;
    // The daemon updates the advert in place and skips one that did not
    // change; a refused one is tried again at the next refresh.
    (void)d.daemon->register_service(store_service_description(store_id, read_store_name(*pool), port));
    std::unique_lock lock(d.mutex);
    if (d.wake.wait_for(lock, every, [&] { return d.stopping; })) break;
  }
}

}  // namespace

std::string store_tag(const std::string& store_id) { return sha256_hex(store_id).substr(0, 12); }

MdnsService store_service_description(const std::string& store_id, const std::optional<std::string>& store_name,
                                      uint16_t port) {
  const std::string tag = store_tag(store_id);
  MdnsService s;
  s.type = kStoreServiceType;
  s.instance = "V-" + tag;
  s.host = "vorthane-store-" + tag + ".local.";
  s.port = port;
  s.identity_key = "store_id";
  s.txt = {{"store_id", store_id},
           {"name", store_name ? first_characters(*store_name, 60) : std::string("Vorthane")},
           {"pc", pc_name()},
           {"protocol", "1"}};
  return s;
}

std::shared_ptr<StoreDiscovery> start_store_discovery(std::shared_ptr<ConnectionPool> pool, const std::string& store_id,
                                                      uint16_t port, std::chrono::steady_clock::duration refresh) {
  MdnsOptions options;
  options.host_name = "vorthane-store-" + store_tag(store_id);
  auto daemon = MdnsDaemon::create(options);
  if (!daemon) return nullptr;
  auto d = std::make_shared<StoreDiscovery>();
  d->daemon = *daemon;
  d->refresher = std::thread(
      [raw = d.get(), pool, store_id, port, refresh] { refresh_loop(*raw, pool, store_id, port, refresh); });
  return d;
}

void stop_store_discovery(const std::shared_ptr<StoreDiscovery>& d) {
  if (!d) return;
  {
    std::lock_guard lock(d->mutex);
    d->stopping = true;
  }
  d->wake.notify_all();
  if (d->refresher.joinable()) d->refresher.join();
  d->daemon->shutdown();
}

}  // namespace vpos
