// Small pieces for coroutine code on Boost.Asio (the store server).
//
//   co_await run_blocking(pool, [&] { return work(); })
//     runs work on the blocking pool and resumes the coroutine on its own
//     executor with the result; an exception thrown by work is rethrown in
//     the coroutine.
//
//   g++ 12 destroys a lambda twice when the lambda expression stands inside
//   a co_await expression and captures something with a destructor by
//   value (a path, a string, a shared_ptr). Inside co_await, write lambdas
//   that capture by reference only, or name the lambda first.
//
//   StopSignal: a flag that is false until set, and a way to wait for it:
//     co_await signal.wait_for(duration) returns true when the signal is set
//     (now or during the wait), false when the time passed first. A waiter
//     runs on a strand (or a one-thread context), so that the wake-up posted
//     to its executor never races the wait itself.
//
//   AsyncMutex: one holder at a time, waiters served in arrival order; the
//     guard returned by co_await lock.acquire() releases on destruction and
//     guards nothing but its own possession.
#pragma once

#include <utility>
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace vpos {

namespace asio = boost::asio;

template <class Fn, class F = std::decay_t<Fn>>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, Fn&& work) {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_default_constructible_v<R>, "run_blocking returns a default-constructible result");
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      [&pool](auto handler, F work) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [work = std::move(work), handler = std::move(handler), ex]() mutable {
          std::exception_ptr error;
          R value{};
          try {
            value = work();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
            handler(error, std::move(value));
          });
        });
      },
      asio::use_awaitable, F(std::forward<Fn>(work)));
}

// Shared by the setter and any number of waiters, on any executor.
class StopSignal {
 public:
  bool is_set() const { return set_.load(); }

  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    for (auto& w : waiters_)
      // A new expiry also ends a wait that has not started yet.
      if (auto t = w.lock())
        asio::post(t->get_executor(), [t] { t->expires_at(std::chrono::steady_clock::time_point::min()); });
    waiters_.clear();
  }

  // True when the signal is (or becomes) set before d has passed.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration d) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d);
    {
      std::lock_guard lock(mutex_);
      if (set_) co_return true;
      std::erase_if(waiters_, [](auto& w) { return w.expired(); });
      waiters_.push_back(timer);
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return set_.load();
  }

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<asio::steady_timer>> waiters_;
};

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto* m = std::exchange(m_, nullptr)) m->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> acquire() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          std::unique_lock lock(mutex_);
          if (!held_) {
            held_ = true;
            lock.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          waiters_.push_back([h, ex]() mutable { asio::post(ex, std::move(*h)); });
        },
        asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // possession passes straight to the first waiter
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace vpos
