// The child runner's stop request: a background job can end its child at
// once when a user operation needs the file the child reads.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "core/runtime/platform.h"

namespace tovi {
namespace {

TEST(RunChildStopTest, AStopRequestKillsTheChildAndSaysSo) {
  int polls = 0;
  Command command;
  command.program = "sh";
  command.args = {"-c", "sleep 60 & wait"};
  command.stop = [&] { return ++polls >= 3; };
  auto run = run_child(command, std::chrono::seconds(120), 0);
  ASSERT_TRUE(run.ok()) << run.error().joined();
  EXPECT_TRUE(run->stopped);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->term_signal, SIGKILL);
  EXPECT_EQ(polls, 3);
}

TEST(RunChildStopTest, AChildThatEndsFirstIsNotStopped) {
  Command command;
  command.program = "true";
  command.stop = [] { return false; };
  auto run = run_child(command, std::chrono::seconds(120), 0);
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(run->stopped);
  EXPECT_EQ(run->exit_code, 0);
}

}  // namespace
}  // namespace tovi
