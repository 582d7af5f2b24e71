// Visual search as the asset list sees it: whether it can run, and the asset
// ids that an image, a seed asset or a search text is most similar to. The
// list method merges these hits into its items. Until the embedding service
// of this build lands, visual search is never ready and finds nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// True when visual search is switched on, its helper program is present and
// a visual model is published.
Result<bool> visual_search_ready(AppState& state);

// The assets most similar to an image (Base64, optionally a data URL), best
// first, at most 120.
Result<std::vector<int64_t>> clip_query(AppState& state, const std::string& image_base64);

// The assets most similar to a seed asset, or to a search text when no seed
// is given, best first; empty when visual search cannot answer.
Result<std::vector<int64_t>> clip_similar_assets(AppState& state, const std::string& text,
                                                 std::optional<int64_t> seed);

}  // namespace tovi
