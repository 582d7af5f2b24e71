// Speech search, quick capture and recording sessions as the runtime sees
// them: the router's handlers, the recovery bound read at start-up, and the
// capability probe. Not built yet: handlers decline, nothing is pending.
#pragma once

#include <cstdint>

#include "core/runtime/app_state.h"

namespace tovi {

MethodOutcome capture_speech_handle(AppState& state, const std::string& method, const JsonArgs& args);
MethodOutcome recordings_handle(AppState& state, const std::string& method, const JsonArgs& args);
MethodOutcome capture_handle(AppState& state, const std::string& method, const JsonArgs& args);
Result<int64_t> pending_recording_bound(AppState& state);
bool speech_helpers_present(AppState& state);
// One recovery pass over pending recordings with ids up to `bound`:
// {"pending":N,"failed":M}.
Result<Json> recover_recordings(AppState& state, int64_t bound);
Status recover_speech_job(AppState& state);
Status migrate_legacy_speech_model(AppState& state);

}  // namespace tovi
