// The order in which the stages of a streamed file pass (file_stream.cpp)
// take the blocks of a file, each stage on a thread of its own.
//
// Blocks are numbered from 0 and every stage takes them in that order. Stage
// 0 makes them (it reads the file); stage s > 0 may take block i once the
// stage it follows, after(s), has passed it. Stage 0 holds its blocks in a
// ring of `slots` buffers, so before it makes block i it waits until every
// stage that uses a buffer has passed block i - slots, the one that held it
// last. Stage 0 ends the line by telling how many blocks there were; stop()
// ends it early (a failure or a verdict), and every wait then returns false,
// so each stage's thread returns and can be joined. The line only orders:
// the buffers and what is done with them are the caller's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace vpos {

class BlockLine {
 public:
  // after[s] is the stage that stage s follows (after[0] is unused); the
  // stages a ring buffer waits for are those no other stage follows.
  BlockLine(std::vector<size_t> after, uint64_t slots)
      : after_(std::move(after)), done_(after_.size(), 0), woken_(after_.size()), slots_(slots) {
    for (size_t s = 1; s < after_.size(); ++s) {
      bool followed = false;
      for (size_t t = 1; t < after_.size(); ++t) followed = followed || after_[t] == s;
      if (!followed) last_.push_back(s);
    }
  }

  // Stage s > 0: waits until it may take block i; false when the line
  // stopped or has fewer blocks.
  bool take(size_t s, uint64_t i) {
    std::unique_lock l(m_);
    woken_[s].wait(l, [&] { return stopped_ || done_[after_[s]] > i || i >= blocks_; });
    return !stopped_ && done_[after_[s]] > i;
  }

  // Stage 0: waits until the buffer for block i is free; false when the
  // line stopped.
  bool refill(uint64_t i) {
    if (i < slots_) return !stopped();
    std::unique_lock l(m_);
    woken_[0].wait(l, [&] {
      if (stopped_) return true;
      for (size_t s : last_)
        if (done_[s] <= i - slots_) return false;
      return true;
    });
    return !stopped_;
  }

  // Stage s has finished block i.
  void passed(size_t s, uint64_t i) {
    {
      std::lock_guard l(m_);
      done_[s] = i + 1;
    }
    wake_after(s);
  }

  // Stage 0 made `blocks` blocks in all.
  void end(uint64_t blocks) {
    {
      std::lock_guard l(m_);
      blocks_ = blocks;
    }
    wake_all();
  }

  void stop() {
    {
      std::lock_guard l(m_);
      stopped_ = true;
    }
    wake_all();
  }

  bool stopped() {
    std::lock_guard l(m_);
    return stopped_;
  }

 private:
  // Wakes the stages that follow s, and stage 0 when s frees buffers: each
  // stage waits on its own condition, so a block wakes only who can use it.
  void wake_after(size_t s) {
    for (size_t t = 1; t < after_.size(); ++t)
      if (after_[t] == s) woken_[t].notify_one();
    for (size_t l : last_)
      if (l == s) woken_[0].notify_one();
  }
  void wake_all() {
    for (auto& w : woken_) w.notify_all();
  }

  std::mutex m_;
  const std::vector<size_t> after_;
  std::vector<size_t> last_;
  std::vector<uint64_t> done_;
  std::vector<std::condition_variable> woken_;
  const uint64_t slots_;
  uint64_t blocks_ = std::numeric_limits<uint64_t>::max();
  bool stopped_ = false;
};

}  // namespace vpos
