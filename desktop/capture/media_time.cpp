/*
 * Reads CLOCK_MONOTONIC in 100 ns ticks, and turns such a stamp into a steady_clock instant by
 * shifting a fresh reading of "now" by their difference.
 */
#include "desktop/capture/media_time.h"

#include <time.h>

#include <limits>

namespace tovi {

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kMaxSkewTicks = 300'000'000;  // 30 s

}  // namespace

int64_t media_clock_now_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

Result<MonoInstant> media_time_to_qpc(int64_t device_time_100ns) {
  // libstdc++'s steady_clock is CLOCK_MONOTONIC, so one reading serves as
  // both the counter and "now"; the frequency is fixed at 10 MHz.
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0) return UserError("无法读取媒体时钟");
  const __int128 counter = static_cast<__int128>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
  const MonoInstant now{std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)};
  // Widened to 128 bits so that subtracting even an extreme int64_t stamp cannot overflow.
  const __int128 device = device_time_100ns;
  const __int128 difference = device > counter ? device - counter : counter - device;
  if (difference > kMaxSkewTicks) return UserError("媒体时戳偏离系统时钟超过30秒");
  // At most 300,000,000 ticks get here, so the cast and the product fit: 20,000 ticks behind gives
  // now − 2 ms.
  const auto offset = std::chrono::nanoseconds(static_cast<int64_t>(difference) * 100);
  if (device > counter) {
    // Tested by subtraction, since now + offset could itself overflow.
    if (now.time_since_epoch() > MonoInstant::duration::max() - offset) return UserError("媒体时戳超出单调时钟范围");
    return now + offset;
  }
  if (now.time_since_epoch() < offset) return UserError("媒体时戳超出单调时钟范围");
  return now - offset;
}

}  // namespace tovi
