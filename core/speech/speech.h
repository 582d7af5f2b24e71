// Speech search, quick capture and recording sessions as the rest of the
// core sees them: the capture stop at the end of service, the recovery
// bound read at start-up, and the capability probe. Not built yet: nothing
// is pending and nothing runs.
#pragma once

#include <cstdint>

#include "core/runtime/app_state.h"

namespace tovi {

// Ends a capture session left running when the service stops.
void stop_capture(AppState& state);
Result<int64_t> pending_recording_bound(AppState& state);
bool speech_helpers_present(AppState& state);
// One recovery pass over pending recordings with ids up to `bound`:
// {"pending":N,"failed":M}.
Result<Json> recover_recordings(AppState& state, int64_t bound);
Status recover_speech_job(AppState& state);
Status migrate_legacy_speech_model(AppState& state);

}  // namespace tovi
