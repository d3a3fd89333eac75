// LanSyncRuntime: the LAN synchronisation state the desktop keeps for the
// life of the process. At start it holds nothing; start-up stores the mDNS
// service daemon here (replacing an earlier one) after a successful browse
// for the sync service type.
#pragma once

#include <atomic>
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

  // A local change the LAN sync loop has not yet picked up. Wake-ups that
  // arrive while the loop is busy collapse into this one flag.
  std::atomic<bool> wake_pending{false};
};

// Local data changed (a committed frontend transaction, a committed sale):
// asks the LAN sync loop for a round now instead of at its next tick. Never
// blocks and never fails; without a running loop the request just waits.
inline void notify_lan_sync(LanSyncRuntime& runtime) { runtime.wake_pending.store(true); }

// Takes the pending wake-up, if any (the loop's side).
inline bool take_lan_sync_wakeup(LanSyncRuntime& runtime) { return runtime.wake_pending.exchange(false); }

}  // namespace vpos
