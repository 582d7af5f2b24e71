// The full-text index of assets (a contentless FTS5 table): the only way
// any module refreshes an asset's searchable text after changing it.
#pragma once

#include <cstdint>

#include "core/runtime/db.h"

namespace tovi {

// Rewrites slot 0 (name, prompt, tags, note) of the asset's full-text row;
// inside an open transaction directly, otherwise in one of its own.
Status reindex_asset_fts(Connection& db, int64_t asset_id);

}  // namespace tovi
