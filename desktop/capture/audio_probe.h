// Which sound sources this machine offers, for the page's capability
// answer: asked of the sound server on a thread of its own, never opening a
// device. A server that is missing or does not answer within 5 s gives the
// fallback, so a stuck server never holds the caller.
#pragma once

#include <chrono>

#include "shared/json.h"

namespace tovi {

inline constexpr std::chrono::milliseconds kAudioProbeLimit{5000};

// {microphoneEndpoint, microphonePermissionVerified, processLoopbackMinimumBuild
// (null: no process loopback here), recordingStarted, systemLoopback}, or the
// fallback with both booleans false and `reason`.
Json probe_audio_capabilities();

}  // namespace tovi
