#include "shell/runtime.hpp"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace vpos::shell {

namespace {
std::atomic<std::thread::id> g_main_thread{};

RunningTasks& running_tasks() {
  static RunningTasks tasks;
  return tasks;
}

// Every task of the pools is counted while it runs.
std::function<void()> counted(std::function<void()> fn) {
  return [fn = std::move(fn)] {
    RunningTasks::Entry entry(running_tasks());
    fn();
  };
}
}  // namespace

void RunningTasks::enter() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void RunningTasks::leave() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void RunningTasks::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

bool RunningTasks::wait_idle_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, wait, [&] { return running_ == 0; });
}

boost::asio::thread_pool& runtime() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

void spawn(std::function<void()> fn) { boost::asio::post(runtime(), counted(std::move(fn))); }

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(kBlockingPoolThreads);
  return pool;
}

void spawn_blocking(std::function<void()> fn) { boost::asio::post(blocking_pool(), counted(std::move(fn))); }

namespace {
// One thread: the transaction's calls run one after another anyway (they
// hold its state's mutex throughout).
boost::asio::thread_pool& transaction_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}
}  // namespace

void spawn_transaction(std::function<void()> fn) { boost::asio::post(transaction_pool(), counted(std::move(fn))); }

namespace {
boost::asio::thread_pool& write_path_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

RunningTasks& write_path_tasks() {
  static RunningTasks tasks;
  return tasks;
}

// A write-path task from the moment it is queued until it has run (or is
// dropped unrun by a stopped pool).
struct QueuedOnWritePath {
  RunningTasks::Entry all{running_tasks()};
  RunningTasks::Entry write_path{write_path_tasks()};
};
}  // namespace

void spawn_on_write_path(std::function<void()> fn) {
  boost::asio::post(write_path_pool(), [fn = std::move(fn), queued = std::make_shared<QueuedOnWritePath>()]() mutable {
    fn();
    queued.reset();
  });
}

void wait_write_path_idle() { write_path_tasks().wait_idle(); }

void run_on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }
bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

bool shutdown_runtime(std::chrono::milliseconds grace) {
  runtime().stop();
  blocking_pool().stop();
  transaction_pool().stop();
  // The write path is not stopped before the wait: what is queued there
  // counts as running and is run (and answered), not dropped.
  if (!running_tasks().wait_idle_for(grace)) return false;
  write_path_pool().stop();
  runtime().join();
  blocking_pool().join();
  transaction_pool().join();
  write_path_pool().join();
  return true;
}

}  // namespace vpos::shell
