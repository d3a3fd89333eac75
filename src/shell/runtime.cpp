#include "shell/runtime.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace vpos::shell {

namespace {
std::atomic<std::thread::id> g_main_thread{};
}

boost::asio::thread_pool& runtime() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

void spawn(std::function<void()> fn) { boost::asio::post(runtime(), std::move(fn)); }

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(32);
  return pool;
}

void spawn_blocking(std::function<void()> fn) { boost::asio::post(blocking_pool(), std::move(fn)); }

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

void shutdown_runtime() {
  runtime().stop();
  blocking_pool().stop();
  runtime().join();
  blocking_pool().join();
}

}  // namespace vpos::shell
