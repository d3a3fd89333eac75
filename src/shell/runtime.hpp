// The asynchronous runtime: a small worker pool for commands that must not
// hold up the window and for background tasks, and the way back onto the
// main (GTK) thread.
#pragma once

#include <utility>
#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace vpos::shell {

// The process-wide worker pool (created on first use).
boost::asio::thread_pool& runtime();

// Runs fn on the worker pool.
void spawn(std::function<void()> fn);

// The pool for work that may block (database locks, disk, network): the
// commands and shell operations the page starts.
inline constexpr int kBlockingPoolThreads = 32;
boost::asio::thread_pool& blocking_pool();
void spawn_blocking(std::function<void()> fn);

// The worker of the page's open database transaction: its statements, its
// commit and its rollback. The transaction holds DbLock from begin to end,
// so calls waiting for DbLock can fill the blocking pool however large it
// is; were the transaction's own calls queued behind them, nothing could
// end it. None of them waits for DbLock, so this worker is never held by
// a call waiting for the lock the transaction holds.
void spawn_transaction(std::function<void()> fn);

// The worker of the local database's write path: the commands that must
// run in turn on its one write connection (a sale). One thread, the same for
// every such command, so that each finds its stack, its allocator's caches
// and the connection's pages warm instead of landing on whichever cold
// thread of the blocking pool is free; they run in the order they were
// queued, one after another, as they would have taken DbLock's write side
// anyway. A task counts as running (for shutdown_runtime too) from the
// moment it is queued, so wait_write_path_idle waits for a sale still queued
// behind another.
void spawn_on_write_path(std::function<void()> fn);

// Waits until every task queued on the write path has run: exit calls it
// before it takes DbLock to seal the database, so that a sale the page sent
// before the window closed is written, as it would be had it been waiting
// for DbLock already.
void wait_write_path_idle();

// Runs fn on the main thread's loop (soon, never inline).
void run_on_main(std::function<void()> fn);

// Marks the calling thread as the main thread; is_main_thread() compares.
void mark_main_thread();
bool is_main_thread();

// Counts the tasks running on the pools, so that exit can tell whether any
// is still busy.
class RunningTasks {
 public:
  class Entry {
   public:
    explicit Entry(RunningTasks& t) : tasks_(t) { tasks_.enter(); }
    ~Entry() { tasks_.leave(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    RunningTasks& tasks_;
  };
  // True once no task runs, false when `wait` passed first.
  bool wait_idle_for(std::chrono::milliseconds wait);
  // Returns once no task runs.
  void wait_idle();

 private:
  void enter();
  void leave();
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// At exit: no task starts any more, but for those queued on the write path,
// which count as running already; waits at most `grace` for the running
// ones and joins the pools when they are done. Returns false when some task
// is still busy (a printer that does not answer, a slow download): the
// caller then ends the process without waiting for it, so a window closed
// or a SIGTERM never waits minutes for a device.
bool shutdown_runtime(std::chrono::milliseconds grace);

}  // namespace vpos::shell
