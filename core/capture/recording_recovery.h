// The start-up recovery of recordings a crash left pending ("reserved" or
// "importing"): the bound fixed at start-up keeps sessions of the running
// desktop program out, and each batch finalizes at most four sessions.
#pragma once

#include <cstdint>

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// The highest id of a pending session, 0 without one.
Result<int64_t> pending_recording_bound(AppState& state);

// Sessions with ids up to `bound` still pending.
Result<int64_t> pending_recording_count(AppState& state, int64_t bound);

// One batch: {"recovered", "failed", "pending", "failedTotal", "code"}.
Result<Json> recover_recordings(AppState& state, int64_t bound);

}  // namespace tovi
