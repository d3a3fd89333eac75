// LanSyncRuntime: the LAN synchronisation state the desktop keeps for the
// life of the process. At start it holds nothing; start-up stores the mDNS
// service daemon here (replacing an earlier one) after a successful browse
// for the sync service type.
#pragma once

#include <memory>
#include <mutex>

namespace vpos {

struct LanSyncRuntime {
  std::mutex mutex;
  // The running mDNS service daemon, owned here; none until discovery starts.
  std::shared_ptr<void> discovery_daemon;

  void replace_discovery_daemon(std::shared_ptr<void> daemon) {
    std::shared_ptr<void> old;
    {
      std::lock_guard lock(mutex);
      old = std::exchange(discovery_daemon, std::move(daemon));
    }
    // The earlier daemon shuts down outside the lock.
  }
};

}  // namespace vpos
