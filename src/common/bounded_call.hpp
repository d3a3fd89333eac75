// A blocking call that cannot be interrupted, given up after a time limit.
//
// Some system calls have no time-out of their own (getaddrinfo can wait for
// minutes on a resolver that never answers). call_within runs such a call on
// a thread of its own and waits at most `limit` for its result. When the
// limit passes first the caller gets `timeout_text` at once; the call keeps
// running to its end on its own thread and its result is dropped, so fn must
// own everything it touches (capture by value).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/error.hpp"

namespace vpos {

template <class T, class Fn>
Result<T> call_within(std::chrono::milliseconds limit, std::string timeout_text, Fn fn) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<T>> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, fn = std::move(fn)]() mutable {
    Result<T> r = fn();
    std::lock_guard lock(shared->m);
    shared->result.emplace(std::move(r));
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value(); }))
    return fail(std::move(timeout_text));
  return std::move(*shared->result);
}

}  // namespace vpos
