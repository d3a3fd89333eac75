#include "store_client/discovery.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace vpos {

namespace {

// Events cross from the responder's thread to the browsing one here.
struct EventChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<MdnsEvent> events;

  void push(const MdnsEvent& e) {
    {
      std::lock_guard lock(mutex);
      events.push_back(e);
    }
    ready.notify_all();
  }
  std::optional<MdnsEvent> wait(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mutex);
    if (!ready.wait_for(lock, at_most, [&] { return !events.empty(); })) return std::nullopt;
    MdnsEvent e = std::move(events.front());
    events.pop_front();
    return e;
  }
};

}  // namespace

Result<std::vector<DiscoveredStore>> browse_store_services(const BrowseOptions& options) {
  MdnsOptions mdns;
  mdns.embedded = options.embedded;
  mdns.publish_nothing = true;
  auto daemon = MdnsDaemon::create(mdns);
  if (!daemon) return fail("setup_discovery_failed");
  auto channel = std::make_shared<EventChannel>();
  if (!(*daemon)->browse(kStoreServiceType, [channel](const MdnsEvent& e) { channel->push(e); })) {
    (*daemon)->shutdown();
    return fail("setup_discovery_failed");
  }
  const auto deadline = std::chrono::steady_clock::now() + options.duration;
  std::map<std::string, DiscoveredStore> found;  // by full instance name
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    auto event = channel->wait(std::min(options.step, left));
    if (!event || event->kind != MdnsEvent::Kind::Resolved) continue;
    if (auto store = store_from_resolved(*event)) found.insert_or_assign(event->fullname, std::move(*store));
  }
  (*daemon)->shutdown();
  std::vector<DiscoveredStore> out;
  out.reserve(found.size());
  for (auto& [name, store] : found) out.push_back(std::move(store));
  return out;
}

}  // namespace vpos
