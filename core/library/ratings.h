// Star ratings of assets: 1 to 5 stars kept in tool_asset_ratings, no row
// meaning no rating (0). The library dispatcher calls setRating and
// getRating here; the asset list reads the same table for its items.
#pragma once

#include <cstdint>
#include <vector>

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// setRating [ids, rating]: the integer ids of `ids` that name an asset get
// `rating` clamped to 0..5; 0 (also any rating that is no JSON integer)
// removes their rating. Other elements are skipped. Answers the ids that
// name no asset; when every id is one of them, nothing is written and the
// call fails naming them.
Result<std::vector<int64_t>> set_rating(AppState& state, const Json& ids, const Json& rating);

// getRating: the asset's rating, 0 when it has none.
Result<int64_t> get_rating(AppState& state, int64_t asset);

}  // namespace tovi
