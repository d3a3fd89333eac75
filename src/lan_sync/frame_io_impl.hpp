// Template bodies of frame_io.hpp.
#pragma once

#include <future>

#include <optional>

namespace vpos {

template <class T>
T run_lan_io(asio::thread_pool& pool, std::function<asio::awaitable<T>()> make) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(
      asio::make_strand(pool),
      [make = std::move(make), &done]() -> asio::awaitable<void> {
        try {
          done.set_value(co_await make());
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      },
      asio::detached);
  return fut.get();
}

template <class F>
auto on_blocking_pool(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<R> out;
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(ex);
        asio::post(pool, [&, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            out.emplace(fn());
          } catch (...) {
            error = std::current_exception();
          }
          auto resume_on = work.get_executor();
          asio::post(resume_on, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  co_return std::move(*out);
}

}  // namespace vpos
