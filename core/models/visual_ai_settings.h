// The switch and the progress of visual search, kept in the settings table
// because the service, the visual index worker and the model installer run
// in different processes: `ai` (only JSON true means on),
// `native_ai_state` (a VisualAiState) and `native_ai_spawn` (when the
// service last started an index worker, in ms since the epoch).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"

namespace tovi {

// The last state reported by the index worker or the switch.
struct VisualAiState {
  std::string state;  // "off", "loading", "downloading", "ready" or "error"
  std::string msg;
  uint64_t pct = 0;
  int64_t time = 0;  // now_ms when written
};

// The members in the order msg, pct, state, time.
Json visual_ai_state_json(const VisualAiState& state);

// The JSON stored under the key: null for a missing row, a NULL value or
// text that is not JSON; a database error is returned.
Result<Json> read_visual_setting(AppState& state, std::string_view key);
// Stores the value's compact JSON text under the key.
Status write_visual_setting(AppState& state, std::string_view key, const Json& value);
// True only when `ai` holds the JSON value true.
Result<bool> visual_ai_enabled(AppState& state);
// Writes the whole VisualAiState under `native_ai_state`, stamped now.
Status set_visual_ai_state(AppState& state, std::string_view word, std::string_view msg, uint64_t pct);

}  // namespace tovi
