// The file gate between file operations and background readers: closures
// that overlap, a reading that keeps an operation waiting until it ends or
// until the operation gives up, and a reader that lets go when it sees the
// gate closed.
#include "core/runtime/file_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tovi {
namespace {

TEST(FileGateTest, StaysClosedUntilTheLastOverlappingOperationEnds) {
  EXPECT_FALSE(file_gate_closed());
  ASSERT_TRUE(close_file_gate().ok());
  ASSERT_TRUE(close_file_gate().ok());
  EXPECT_TRUE(file_gate_closed());
  reopen_file_gate();
  EXPECT_TRUE(file_gate_closed());
  reopen_file_gate();
  EXPECT_FALSE(file_gate_closed());
}

TEST(FileGateTest, AReadingThatDoesNotLetGoMakesTheOperationGiveUp) {
  std::promise<void> reading_held, release;
  auto reader = std::async(std::launch::async, [&] {
    FileGateReading reading;
    reading_held.set_value();
    release.get_future().wait();
  });
  reading_held.get_future().wait();
  auto st = close_file_gate();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "视频预览仍在释放原件，请稍后重试");
  EXPECT_FALSE(file_gate_closed());
  release.set_value();
  reader.get();
  ASSERT_TRUE(close_file_gate().ok());
  reopen_file_gate();
}

TEST(FileGateTest, AReaderThatPollsLetsGoAndTheOperationGoesAhead) {
  std::promise<void> reading_held;
  std::atomic<bool> saw_closed{false};
  auto reader = std::async(std::launch::async, [&] {
    FileGateReading reading;
    reading_held.set_value();
    while (!file_gate_closed()) std::this_thread::yield();
    saw_closed = true;
  });
  reading_held.get_future().wait();
  ASSERT_TRUE(close_file_gate().ok());
  reader.get();
  EXPECT_TRUE(saw_closed);
  EXPECT_TRUE(file_gate_closed());
  reopen_file_gate();
  EXPECT_FALSE(file_gate_closed());
}

}  // namespace
}  // namespace tovi
