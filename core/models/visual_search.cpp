#include "core/models/visual_search.h"

namespace tovi {

// No embedding program ships with this build yet, so nothing is ever ready:
// an image search reports itself unavailable and text or seed searches add
// no hits to the keyword results.

Result<bool> visual_search_ready(AppState&) { return false; }

Result<std::vector<int64_t>> clip_query(AppState&, const std::string&) { return std::vector<int64_t>{}; }

Result<std::vector<int64_t>> clip_similar_assets(AppState&, const std::string&, std::optional<int64_t>) {
  return std::vector<int64_t>{};
}

}  // namespace tovi
