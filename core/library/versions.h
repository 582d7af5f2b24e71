// The primary version of an asset: the version whose file stands for the
// asset, its facts in the asset detail, and the choice of it, which keeps
// the asset's media kind. Asset detail and the library dispatcher
// (`setPrimaryVersion`) call it.
#pragma once

#include <cstdint>

#include "core/runtime/app_state.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// Completes an asset detail object with the primary version's path, kind
// and facts.
Status primary_version_facts(AppState& state, int64_t asset_id, Json& object);

// Makes a version of the same media kind the asset's primary version.
Result<Json> set_primary_version(AppState& state, int64_t asset_id, int64_t version_id);

}  // namespace tovi
