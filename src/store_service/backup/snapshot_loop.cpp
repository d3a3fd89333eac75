#include "store_service/backup/snapshot_loop.hpp"

#include "diagnostics/crash_reports.hpp"
#include "store_service/backup/snapshot_set.hpp"

namespace vpos {

std::function<Result<>()> default_store_snapshot(const SnapshotLoopOptions& o) {
  return [pool = o.pool, data = o.data_dir, dir = o.snapshot_dir]() -> Result<> {
    VPOS_TRY(write_store_snapshot(*pool, data, dir));
    prune_snapshot_sets(dir, std::chrono::system_clock::now());
    return {};
  };
}

asio::awaitable<void> run_snapshot_loop(SnapshotLoopOptions options, std::shared_ptr<StopSignal> stop) {
  using Clock = std::chrono::steady_clock;
  auto snapshot = options.snapshot ? options.snapshot : default_store_snapshot(options);
  // What a run that ended midway left goes before this run writes its own.
  co_await run_blocking(*options.blocking, [&]() -> Result<> {
    prune_snapshot_sets(options.snapshot_dir, std::chrono::system_clock::now(), true);
    return {};
  });
  auto next = Clock::now();
  for (;;) {
    auto now = Clock::now();
    if (stop->is_set()) co_return;
    if (next > now && co_await stop->wait_for(next - now)) co_return;
    Result<> done = co_await run_blocking(*options.blocking, snapshot);
    if (!done) {
      *options.err << "[Vorthane store backup] " << done.error().message << "\n" << std::flush;
      if (options.diagnostics)
        (void)co_await run_blocking(*options.blocking, [&] { return spool_store_diagnostic(*options.diagnostics); });
    }
    // Missed ticks collapse into one, taken now.
    next += options.period;
    if (auto finished = Clock::now(); next < finished) next = finished;
  }
}

}  // namespace vpos
