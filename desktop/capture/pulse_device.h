// The sound server's side of a capture, on libpulse's asynchronous API: a
// context and a record stream driven by a threaded main loop, never
// starting a server of its own. The system mix is the default sink's
// monitor source; the microphone is the default source unless that is a
// monitor itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "desktop/capture/audio_device.h"
#include "shared/error.h"

namespace tovi {

// Connects, finds the source, and opens a corked record stream in the
// source's own sample format and rate with at most 2 channels, a 1-s
// buffer and 10-ms fragments.
Result<AudioDevice> open_pulse_device(AudioSource source, const std::atomic<bool>& cancel);

// A PulseAudio sample format (pa_sample_format_t) in the loop's terms:
// u8, s16le, s24le and s32le as PCM, s24-32le as extensible PCM in 32 bits,
// float32le as float; any other as a format the loop refuses.
AudioFormat audio_format_from_pulse(int pulse_sample_format, uint32_t rate, uint16_t channels);

// Which sources the server offers now: a default sink (whose monitor is
// the system mix) and a default source that is no sink's monitor. Fails
// when no server answers within `limit`.
struct PulseEndpoints {
  bool system_loopback = false;
  bool microphone = false;
};
Result<PulseEndpoints> query_pulse_endpoints(std::chrono::milliseconds limit);

}  // namespace tovi
