// The speech engine's streaming mode: transcribes in steps of new audio,
// re-decoding each step from the growing audio with a short text prefix,
// and commits text only once it is unlikely to change. Serves a sample
// array and the live standard-input reader.
#pragma once

#include <optional>
#include <string>

#include "helpers/tovi-qwen-asr/audio.h"
#include "helpers/tovi-qwen-asr/model.h"

namespace tovi::asr {

// Process-wide: inline symbols on standard error showing each step's stages.
extern bool qwen_monitor;

std::optional<std::string> qwen_transcribe_stream(QwenContext& ctx, const float* samples, int64_t count);
std::optional<std::string> qwen_transcribe_stream_live(QwenContext& ctx, LiveAudio& live);

}  // namespace tovi::asr
