#include "core/speech/speech.h"

namespace tovi {



void stop_capture(AppState&) {}

Result<int64_t> pending_recording_bound(AppState&) { return int64_t{0}; }

bool speech_helpers_present(AppState&) { return false; }

Result<Json> recover_recordings(AppState&, int64_t) { return Json{{"failed", 0}, {"pending", 0}}; }

Status recover_speech_job(AppState&) { return {}; }

Status migrate_legacy_speech_model(AppState&) { return {}; }

}  // namespace tovi
