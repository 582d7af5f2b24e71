#include "core/library/list_items.h"

namespace tovi {

std::unordered_map<int64_t, Json> index_items_by_id(std::vector<Json> items) {
  std::unordered_map<int64_t, Json> by_id;
  by_id.reserve(items.size());
  for (Json& item : items) {
    // Read before the move: the right side of an assignment is evaluated
    // (and Json's by-value parameter moved into) first.
    const int64_t id = int_or_zero(json_member(item, "id"));
    by_id[id] = std::move(item);
  }
  return by_id;
}

std::vector<Json> pick_item_ids(const std::vector<Json>& items) { return pick_item_key(items, "id"); }

std::vector<Json> pick_item_key(const std::vector<Json>& items, const char* key) {
  std::vector<Json> values;
  values.reserve(items.size());
  for (const Json& item : items) values.push_back(json_member(item, key));
  return values;
}

}  // namespace tovi
