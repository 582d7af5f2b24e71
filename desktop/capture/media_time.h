// Device and frame timestamps turned into instants of the monotonic clock,
// so that picture and sound captured by different threads share one time
// line. On Linux the counter that grabs and sound packets are stamped with
// is CLOCK_MONOTONIC itself, read in 100 ns units.
#pragma once

#include <chrono>
#include <cstdint>

#include "shared/error.h"

namespace tovi {

using MonoInstant = std::chrono::steady_clock::time_point;

// The monotonic instant of a device time given in 100 ns units of the
// counter clock. A time more than 30 s away from now is refused: it would
// mean a driver or a grab that reports another clock.
Result<MonoInstant> media_time_to_qpc(int64_t device_time_100ns);

// The counter clock now, in 100 ns units (what a grab stamps its frame with).
int64_t media_clock_now_100ns();

}  // namespace tovi
