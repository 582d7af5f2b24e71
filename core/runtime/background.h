// The background threads of the service (native jobs, import queue, media
// checksums, maintenance, model clean-up) and the recording recovery
// thread. Each opens its own read-write connection.
#pragma once

#include <cstdint>

#include "core/runtime/app_state.h"

namespace tovi {

// Starts the background threads in their fixed order; returns at once.
Status start_background_threads();
// Starts recovery of recording sessions with ids up to `bound`.
void start_recording_recovery_thread(int64_t bound);

}  // namespace tovi
