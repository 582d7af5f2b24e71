// What the desktop shell uses of the capture engines. This build has no
// capture engine yet: the system picker is reported unusable and the audio
// probe finds nothing to record, so the page offers no capture; giving up
// a recording reservation already speaks to the core.
#pragma once

#include <memory>
#include <string>

#include "shared/json.h"

namespace tovi {

struct DesktopState;

// Whether the UI thread can host the system capture picker: never here.
bool ensure_ui_sta();

// The audio capture probe: `systemLoopback` and `microphoneEndpoint` false,
// with the reason.
Json probe_audio_capabilities();

// Asks the core to discard recording `id` (captureRecordingDiscard, 30 s);
// when that fails, records the host event "recording_failed" on a thread
// of its own.
void discard_recording(const std::shared_ptr<DesktopState>& state, const std::string& id);

}  // namespace tovi
