// The library method list: one page (or all) of the assets of a view, scope
// and filter set, with full-text and visual search merged in, version groups
// optionally stacked, and counts per kind and asset type. Runs on the read
// workers' read-only connections; the library dispatcher calls it.
#pragma once

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// `query` is the list request object (view, scope, filters, q, sort, limit,
// offset, stack, similarTo, similarImageBase64). Answers {"items", "total",
// "mode", "kinds", "atypes", "hasMore"}.
Result<Json> list_assets(AppState& state, const Json& query);

}  // namespace tovi
