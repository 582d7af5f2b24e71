// The library method get: one asset in full, with its current file and the
// facts of its primary version, tags, projects, version group, whether its
// file is reachable, its exact duplicates and a summary of its media
// streams. Refreshes the asset's prompt metadata first, so it runs on the
// write worker. The library dispatcher calls it.
#pragma once

#include <cstdint>

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// `id` is the first argument of get; null when no asset has that id.
Result<Json> asset_detail(AppState& state, const Json& id);

// The number of present assets with the same content as asset `id`, counting
// only hashes that are still current for both files.
Result<int64_t> exact_duplicate_count(AppState& state, int64_t id);

}  // namespace tovi
