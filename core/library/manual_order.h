// The hand-made order of the asset grid, one per view (scope): reorderAssets
// seeds an order or moves assets between two neighbours by writing two-part
// sort keys for the moved assets only, renumbering one key group when no
// room is left. The list method reads the keys for its manual sort; the
// library dispatcher calls this.
#pragma once

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// reorderAssets with its one argument: an object with `scope` ("global"
// when missing or empty; the list method reads "global" and
// "project:<id>"), and either `seedIds` or `ids` with `prevId` / `nextId`.
// Answers {"ok": true}; all keys of a call are written or none.
Result<Json> reorder_assets(AppState& state, const Json& request);

}  // namespace tovi
