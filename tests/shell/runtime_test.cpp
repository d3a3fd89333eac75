// Exit waits for the pools' running tasks only so long: a task still busy
// (a printer that does not answer) shows as not idle, and the exit goes on.
#include <gtest/gtest.h>

#include <thread>

#include "shell/runtime.hpp"

namespace vpos::shell {
namespace {

TEST(RunningTasks, IdleOnlyOnceEveryTaskHasLeft) {
  RunningTasks tasks;
  EXPECT_TRUE(tasks.wait_idle_for(std::chrono::milliseconds(0)));
  std::optional<RunningTasks::Entry> busy;
  busy.emplace(tasks);
  { RunningTasks::Entry second(tasks); }
  EXPECT_FALSE(tasks.wait_idle_for(std::chrono::milliseconds(20)));
  std::thread done([&] { busy.reset(); });
  EXPECT_TRUE(tasks.wait_idle_for(std::chrono::seconds(60)));
  done.join();
}

}  // namespace
}  // namespace vpos::shell
