// Visual search as the asset list sees it: whether it can run, and the asset
// ids that an image, a seed asset or a search text is most similar to, best
// first. Each turns its input into an embedding with the published model
// and scores it against every current vector of the published index; the
// list method merges these hits into its items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// True when visual search is switched on, its helper program is present and
// a visual model is published.
Result<bool> visual_search_ready(AppState& state);

struct ScoredAsset {
  int64_t id = 0;
  float score = 0.0f;
};
// Highest score first (the total order of IEEE floats), equal scores by
// ascending id.
void sort_scored(std::vector<ScoredAsset>& scored);
// Every current vector of the revision scored against the query: the dot
// product summed in a float in index order, over the shorter length.
Result<std::vector<ScoredAsset>> score_clip_vectors(AppState& state, std::string_view vector_revision,
                                                    const std::vector<float>& query);

// The first `limit` of score_clip_vectors' answer, the same ids, order and
// scores, from the revision's vectors read once into memory and kept while
// no write changes what the query could find.
Result<std::vector<ScoredAsset>> best_clip_vectors(AppState& state, std::string_view vector_revision,
                                                   const std::vector<float>& query, size_t limit);

// What a text search keeps of all scored vectors (best first): those that
// stand out of the spread of the scores.
std::vector<int64_t> text_search_hits(const std::vector<ScoredAsset>& scored);
// The same cut over the revision's kept vectors: text_search_hits of
// score_clip_vectors, with no per-row database step.
Result<std::vector<int64_t>> clip_text_hits(AppState& state, std::string_view vector_revision,
                                            const std::vector<float>& query);

// The assets most similar to an image (Base64, optionally a data URL), best
// first, at most 120.
Result<std::vector<int64_t>> clip_query(AppState& state, const std::string& image_base64);

// The assets most similar to a seed asset (at most 240), or those matching
// a search text when no seed is given (at most 400); empty when visual
// search cannot answer.
Result<std::vector<int64_t>> clip_similar_assets(AppState& state, const std::string& text, std::optional<int64_t> seed);

}  // namespace tovi
