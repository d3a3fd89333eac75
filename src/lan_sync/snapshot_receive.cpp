#include "lan_sync/snapshot_receive.hpp"

#include <atomic>
#include <future>
#include <thread>

#include "common/log.hpp"
#include "lan_sync/apply_events.hpp"
#include "lan_sync/exchange.hpp"

namespace vpos {

namespace {

using Clock = std::chrono::steady_clock;

// The progress shown while this receipt runs, cleared when it ends however
// it ends.
class Progress {
 public:
  Progress(LanSyncRuntime* runtime, int64_t total) : runtime_(runtime) { set(0, total); }
  ~Progress() {
    if (!runtime_) return;
    std::lock_guard lock(runtime_->progress_mutex);
    runtime_->snapshot_progress.reset();
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void set(int64_t received, int64_t total) {
    if (!runtime_) return;
    std::lock_guard lock(runtime_->progress_mutex);
    runtime_->snapshot_progress = LanSyncRuntime::SnapshotProgress{received, total};
  }

 private:
  LanSyncRuntime* runtime_;
};

// One page, asked for again while the link fails and the window lasts
// (counted from the page before it), unless the receipt has given up.
Result<WireMessage> fetch_page(const LanApp& app, const LanSnapshotSource& source, const WireMessage& ask,
                               const LanPageRetry& retry, Clock::time_point last_page, const std::atomic<bool>& stop) {
  auto wait = retry.first;
  while (true) {
    auto reply = exchange_with_peer(app, source.endpoint, source.invite_id, source.secret, ask);
    if (reply || !lan_link_failure(reply.error()) || stop) return reply;
    if (Clock::now() + wait - last_page >= retry.window) return reply;
    logger("app_lib::lan_sync")
        ->info("LAN snapshot page of {} after {} failed ({}); asking again", ask.table, ask.after,
               reply.error().message);
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, retry.longest);
  }
}

// The page being asked for while the one before it is written: the host
// reads and the wire carries the next page meanwhile. At most two pages are
// held at once. A receipt that ends early waits for the page on its way
// (its exchange is bounded by its own time limits) but asks no more.
class NextPage {
 public:
  NextPage(const LanApp& app, const LanSnapshotSource& source, const LanPageRetry& retry)
      : app_(app), source_(source), retry_(retry) {}
  ~NextPage() {
    stop_ = true;
    if (pending_.valid()) pending_.wait();
  }
  void ask(std::string_view table, int64_t after) {
    WireMessage m;
    m.kind = WireKind::SnapshotPage;
    m.terminal_id = source_.local_terminal_id;
    m.snapshot_id = source_.snapshot_id;
    m.table = std::string(table);
    m.after = after;
    asked_ = m;
    auto since = Clock::now();
    pending_ =
        std::async(std::launch::async, [this, m, since] { return fetch_page(app_, source_, m, retry_, since, stop_); });
  }
  const WireMessage& asked() const { return asked_; }
  Result<WireMessage> get() { return pending_.get(); }

 private:
  const LanApp& app_;
  const LanSnapshotSource& source_;
  const LanPageRetry& retry_;
  std::atomic<bool> stop_{false};
  WireMessage asked_;
  std::future<Result<WireMessage>> pending_;
};

}  // namespace

bool lan_link_failure(const Error& error) {
  const std::string& m = error.message;
  for (std::string_view prefix :
       {"LAN peer connection timed out", "Connect to LAN peer: ", "LAN peer response timed out",
        "Read LAN frame length: ", "Read LAN sync frame: ", "Write LAN frame length: ", "Write LAN sync frame: "})
    if (m.starts_with(prefix)) return true;
  return false;
}

Result<> receive_lan_snapshot(const LanApp& app, StatementCache& db, const LanSnapshotSource& source,
                              const LanPageRetry& retry, const LanSnapshotJoin& join) {
  Progress progress(app.runtime, source.row_count);
  VPOS_TRY_ASSIGN(auto import,
                  join.merge ? LanSnapshotImport::begin_merge(db, join.tally) : LanSnapshotImport::begin(db));
  auto tables = snapshot_import_order();
  int64_t received = 0;
  NextPage next(app, source, retry);
  next.ask(tables[0], 0);
  for (size_t t = 0; t < tables.size();) {
    const WireMessage ask = next.asked();
    VPOS_TRY_ASSIGN(auto page, next.get());
    if (page.kind == WireKind::SnapshotExpired && page.terminal_id == source.host_terminal_id &&
        page.snapshot_id == source.snapshot_id)
      return fail("The host's copy of the shop data has expired; pair again");
    if (page.kind != WireKind::SnapshotRows || page.terminal_id != source.host_terminal_id ||
        page.snapshot_id != source.snapshot_id || page.table != ask.table || page.last < ask.after ||
        (page.rows.empty() != (page.last == ask.after)))
      return fail("LAN host sent an unexpected snapshot page");
    if (page.rows.empty() && !page.complete) return fail("LAN host sent an empty snapshot page");
    if (!page.complete) next.ask(tables[t], page.last);
    else if (t + 1 < tables.size()) next.ask(tables[t + 1], 0);
    if (auto r = import.rows(tables[t], page.rows); !r) return r;
    received += int64_t(page.rows.size());
    progress.set(received, std::max(received, source.row_count));
    if (page.complete) ++t;
  }
  return import.finish();
}

}  // namespace vpos
