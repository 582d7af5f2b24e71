// The media file index: which physical file, root and owner stand behind
// every asset. Writers of asset rows register the file after each write;
// start-up fills the index for assets that predate it.
#pragma once

#include <cstdint>

#include "core/runtime/app_state.h"

namespace tovi {

// Registers the asset's current file; inside the caller's open transaction
// or in an immediate transaction of its own.
Status record_file_location(AppState& state, int64_t asset_id);

// Gives every asset without a file-index row its row.
Status backfill_asset_files(AppState& state);

}  // namespace tovi
