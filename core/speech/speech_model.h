// Which speech model the jobs use: the active version of the model store
// when its files pass the quick check, else (unless the user removed the
// model) an older prepared copy in <data>/speech, plus whether the speech
// programs are installed at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The speech model's id in the model store.
inline constexpr const char* kSpeechModelId = "qwen-asr";

// The model an index job runs: its revision and the folder of its files.
struct ResolvedSpeechModel {
  std::string revision;
  std::filesystem::path weights;
};

// The model to transcribe with, none when no usable one is installed.
Result<std::optional<ResolvedSpeechModel>> resolve_speech_model(AppState& state);

// <data>/speech/ready holds the pinned revision and <data>/speech/weights
// holds the three model files as non-empty regular files (no links).
bool legacy_speech_model_ready(AppState& state);

// tovi-prepare-asr and tovi-qwen-asr are both installed.
bool speech_helpers_present(AppState& state);

}  // namespace tovi
