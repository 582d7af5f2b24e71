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

// The same answer as compact JSON text (the bytes to_compact gives for
// list_assets's value). A whole list without visual hits, stacking or the
// trash is written from the rows as they are read, so that a search with
// many hits never holds its answer as a document.
Result<JsonText> list_assets_text(AppState& state, const Json& query);

}  // namespace tovi
