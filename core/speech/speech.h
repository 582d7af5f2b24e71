// Speech search, quick capture and recording sessions as the rest of the
// core sees them: the speech method rows, the speech job recovery of the
// maintenance tick, the capture stop at the end of service, the recovery
// bound read at start-up, and the capability probe. Quick capture and
// recordings are not built yet: nothing is pending and nothing runs.
#pragma once

#include <cstdint>

#include "core/runtime/app_state.h"
#include "core/runtime/method_table.h"
#include "core/speech/speech_model.h"

namespace tovi {

// The speech… methods, speechWork (the worker's entry) among them, and the
// family that answers any other speech… name with "未知语音指令".
MethodRows speech_methods();
MethodFamily speech_method_family();

// Ends a capture session left running when the service stops.
void stop_capture(AppState& state);
Result<int64_t> pending_recording_bound(AppState& state);
// One recovery pass over pending recordings with ids up to `bound`:
// {"pending":N,"failed":M}.
Result<Json> recover_recordings(AppState& state, int64_t bound);
// Clears a speech job whose worker died (the maintenance tick).
Status recover_speech_job(AppState& state);
Status migrate_legacy_speech_model(AppState& state);

}  // namespace tovi
