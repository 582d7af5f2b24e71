// The harvest of prompts the library already holds: the prompts read from
// the assets' files and those the generation-platform gateways recorded in
// their `<gateway>_files` tables are filed into the prompt library, titled
// from the file name or the prompt, and placed by the asset's type word.
#pragma once

#include <string>
#include <string_view>

#include "core/prompts/prompt_categories.h"
#include "core/runtime/app_state.h"

namespace tovi {

// Files every candidate, all or nothing; answers {"ok": true, "added",
// "updated", "totalScanned", "skippedWatermark"}.
Result<Json> harvest_local_prompts(AppState& state);

// The file name without its extension (at most 60 characters) unless it is
// empty or looks like a hash; else the prompt's first clause (at most 32
// characters and "…"), or "本地提取提示词".
std::string harvest_title(std::string_view name, std::string_view prompt);

// The root and child an asset type word files a prompt under; film-stock
// words in the title or prompt pick the film category.
CategoryPlacement harvest_category(std::string_view type_word, std::string_view title, std::string_view prompt);

}  // namespace tovi
