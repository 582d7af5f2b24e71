// The built-in state of the prompt library: the category tree, twelve
// sample prompts, and the clean-up of what older versions left behind
// (AIGC label prompts, older built-in labels and category names, two older
// roots, site thumbnail addresses, a sync state without its credential).
// Applied once per library at service start-up, stamped in the settings,
// and again on demand.
#pragma once

#include <span>

#include "core/runtime/app_state.h"

namespace tovi {

// The settings key and the stamp of the current seed.
inline constexpr const char* kPromptSeedKey = "toviPromptLibrarySeed";
inline constexpr const char* kPromptSeedVersion = "v6";

// Brings the library to the built-in state in one transaction and stamps
// it; answers {"ok": true, "added", "cats", "purged"}. On failure nothing
// is kept and the stamp is not written.
Result<Json> seed_prompt_library(AppState& state);

// Runs the seed unless the stamp is already there.
Status ensure_prompt_seed(AppState& state);

// Removes every prompt and category and clears the stamp (all or nothing),
// then runs the seed. Cached thumbnail files stay on disk.
Result<Json> reset_prompt_library(AppState& state);

// Exposed for tests only; not part of this module's interface.
struct PromptSeedItem {
  const char* root;
  const char* child;
  const char* title;
  const char* model;
  const char* text;
};
extern const std::span<const PromptSeedItem> kPromptSeedItems;

}  // namespace tovi
