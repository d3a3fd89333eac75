// The asynchronous runtime: a small worker pool for commands that must not
// hold up the window and for background tasks, and the way back onto the
// main (GTK) thread.
#pragma once

#include <utility>
#include <boost/asio.hpp>

#include <functional>

namespace vpos::shell {

// The process-wide worker pool (created on first use).
boost::asio::thread_pool& runtime();

// Runs fn on the worker pool.
void spawn(std::function<void()> fn);

// The pool for work that may block (database locks, disk, network): the
// commands and shell operations the page starts. It is large enough that
// calls waiting on a lock (a sale waiting for an open transaction to end)
// cannot take every thread from the call that would release it.
boost::asio::thread_pool& blocking_pool();
void spawn_blocking(std::function<void()> fn);

// Runs fn on the main thread's loop (soon, never inline).
void run_on_main(std::function<void()> fn);

// Marks the calling thread as the main thread; is_main_thread() compares.
void mark_main_thread();
bool is_main_thread();

// Stops the pool and waits for running tasks (at exit).
void shutdown_runtime();

}  // namespace vpos::shell
