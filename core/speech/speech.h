// Speech search as the rest of the core sees it: the speech method rows,
// the speech job recovery of the maintenance tick, the automatic index
// check after new media, and the capability probe.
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

// Starts an index job for new media when automatic transcription is on
// and the speech model is ready; a job that cannot start is no failure.
void auto_index_speech(AppState& state);
// Clears a speech job whose worker died (the maintenance tick).
Status recover_speech_job(AppState& state);
// The model service's roll-back of the speech model: the previous version
// active again with its passages searchable, answered as speechStatus.
Result<Json> rollback_speech_model(AppState& state);

}  // namespace tovi
