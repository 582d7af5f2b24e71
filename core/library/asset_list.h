// The library method list: one page (or all) of the assets of a view, scope
// and filter set, with full-text and visual search merged in, version groups
// optionally stacked, and counts per kind and asset type. Runs on the read
// workers' read-only connections; the library dispatcher calls it.
#pragma once

#include <cstdint>
#include <functional>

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

// How a whole text search in the newest-first order is read: once the
// text matches at least `min_hits` rows (fewer cost less on one connection
// than opening the others), on `parts` connections at once, all of them on
// the snapshot of the library that the state's connection reads, each
// claiming slices of the hits' ids (`slices_per_part` times as many slices
// as parts, each as many ids) until none is left: small slices let the
// parts that a loaded machine runs take the share of one it holds back.
// Where that snapshot cannot be had, the state's connection reads the
// whole list alone.
struct SearchReadParts {
  int parts = 0;  // 0: one a core, at most four
  int64_t min_hits = 8192;
  // Runs once the state's connection holds the snapshot, before the other
  // parts open it: a test commits a write there.
  std::function<void()> after_snapshot;
  int slices_per_part = 8;
};
Result<JsonText> list_assets_text_in_parts(AppState& state, const Json& query, const SearchReadParts& reading);

}  // namespace tovi
