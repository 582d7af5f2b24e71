// What a selection of assets has in common: how many they are, their total
// size, their shared type and model, and the tags and projects that every
// one of them carries. Read only; the library dispatcher's `summary`.
#pragma once

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// Over the id list `ids` (repeats count once, assets of every state count);
// null when none of the ids names an asset.
Result<Json> selection_summary(AppState& state, const Json& ids);

}  // namespace tovi
