// The quick-capture panel's configuration: one JSON object of nineteen keys
// kept under the settings key "capturePanel". The core owns the keys and
// their defaults; the page owns what most of them mean. Reads always yield
// all nineteen keys; a change is taken only for a known key and only with
// the JSON type the key already holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

inline constexpr const char* kCapturePanelKey = "capturePanel";

// The defaults overlaid with whatever stored keys are known (of any type).
// Missing or broken stored text gives the defaults; only a database failure
// is an error.
Result<Json> capture_panel_settings(AppState& state);

// captureConfig: merges `changes` into the stored object by the type rule
// and stores the whole object (also when nothing changed), answering it.
Result<Json> write_capture_panel(AppState& state, const Json& changes);

// What a new quick-capture entry is filed with.
struct CaptureFiling {
  std::optional<int64_t> project;  // none for 0, negative, fractional or non-numbers
  std::string tag;
  std::string note;
};
CaptureFiling capture_filing(const Json& settings);

// A positive JSON integer that fits 64 signed bits, else none.
std::optional<int64_t> positive_id(const Json& value);

}  // namespace tovi
