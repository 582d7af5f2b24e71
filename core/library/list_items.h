// Reading the item objects that list answers and row queries give: an index
// by id (to put rows found by a set of ids back into that set's order) and
// the values of one key in item order. The list and get methods and the
// removal methods use them.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "shared/json.h"

namespace tovi {

// Each item under its `id` read as an integer (0 when it is none); of items
// sharing an id the later one stays.
std::unordered_map<int64_t, Json> index_items_by_id(std::vector<Json> items);

// The `id` of each item, in order; null where an item has none.
std::vector<Json> pick_item_ids(const std::vector<Json>& items);
// The value under `key` of each item, in order; null where an item has none.
std::vector<Json> pick_item_key(const std::vector<Json>& items, const char* key);

}  // namespace tovi
