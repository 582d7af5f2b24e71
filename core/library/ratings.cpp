#include "core/library/ratings.h"

#include <algorithm>
#include <set>

#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"

namespace tovi {

Result<std::vector<int64_t>> set_rating(AppState& state, const Json& ids, const Json& rating) {
  const std::string id_array = to_compact(Json(id_list(ids)));
  // Rating nothing but unknown ids would answer success for nothing done.
  TOVI_ASSIGN_OR_RETURN(std::vector<int64_t> absent, absent_ids(state, "assets", ids));
  const std::vector<int64_t> named = id_list(ids);
  if (!absent.empty() && absent.size() == std::set<int64_t>(named.begin(), named.end()).size())
    return absent_error("素材", absent);
  const int64_t stars = std::clamp<int64_t>(json_int(rating).value_or(0), 0, 5);
  if (stars == 0) {
    auto clear = prepare(state.db, "DELETE FROM tool_asset_ratings WHERE asset_id IN(SELECT value FROM json_each(?))");
    if (!clear) return std::move(clear).error();
    clear->bind(1, id_array);
    TOVI_TRY(clear->run());
    return absent;
  }
  // Only ids that name an asset get a row: a rating of nothing would
  // outlive every check on the asset table.
  auto rate = prepare(state.db,
                      "INSERT INTO tool_asset_ratings(asset_id,value) SELECT id,? FROM assets WHERE id IN(SELECT "
                      "value FROM json_each(?)) ON CONFLICT(asset_id) DO UPDATE SET value=excluded.value");
  if (!rate) return std::move(rate).error();
  rate->bind(1, stars).bind(2, id_array);
  TOVI_TRY(rate->run());
  return absent;
}

Result<int64_t> get_rating(AppState& state, int64_t asset) {
  auto read = prepare(state.db, "SELECT value FROM tool_asset_ratings WHERE asset_id=?");
  if (!read) return std::move(read).error();
  read->bind(1, asset);
  auto row = read->step();
  if (!row) return std::move(row).error();
  return *row ? read->int64(0) : 0;
}

}  // namespace tovi
