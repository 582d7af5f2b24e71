/*
 * Checks that device times in 100 ns units land on the steady clock, and that a time too far from
 * it is refused. Each test brackets the call between two clock reads, so no exact instant has to
 * be known.
 */
#include "desktop/capture/media_time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tovi {
namespace {

using std::chrono::milliseconds;

TEST(MediaTimeTest, DeviceTimesWithinThirtySecondsMapOntoTheMonotonicClock) {
  struct Case {
    int64_t offset_100ns;
    bool ok;
  };
  // 10'000'000 units are one second. The accepted rows stop at 29.9 s, so for the negative one
  // less than 0.1 s may pass between reading the clock and converting.
  const Case cases[] = {
      {0, true},
      {10'000'000, true},
      {-10'000'000, true},
      {299'000'000, true},
      {-299'000'000, true},
      {310'000'000, false},
      {-310'000'000, false},
  };
  for (const Case& c : cases) {
    const int64_t device = media_clock_now_100ns() + c.offset_100ns;
    const auto before = std::chrono::steady_clock::now();
    Result<MonoInstant> at = media_time_to_qpc(device);
    const auto after = std::chrono::steady_clock::now();
    ASSERT_EQ(at.ok(), c.ok) << c.offset_100ns;
    if (!c.ok) {
      EXPECT_EQ(at.error().message, "媒体时戳偏离系统时钟超过30秒");
      continue;
    }
    const auto expected = milliseconds(c.offset_100ns / 10'000);
    // The instant lies between the clock read before and after the call,
    // shifted by the offset (to the millisecond the device time was cut to).
    EXPECT_GE(*at - before, expected - milliseconds(1)) << c.offset_100ns;
    EXPECT_LE(*at - after, expected + milliseconds(1)) << c.offset_100ns;
  }
}

TEST(MediaTimeTest, TheCounterIsTheSteadyClock) {
  const auto before = std::chrono::steady_clock::now();
  const int64_t ticks = media_clock_now_100ns();
  const auto after = std::chrono::steady_clock::now();
  const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks * 100));
  // Counting in whole 100 ns units can put the instant up to that much before the first read.
  EXPECT_GE(at + std::chrono::nanoseconds(100), before);
  EXPECT_LE(at, after);
}

}  // namespace
}  // namespace tovi
