// The item helpers of list and get: the index by id (ids that are no
// integer count as 0, a later item replaces an earlier one) and the values
// of one key in item order.
#include <gtest/gtest.h>

#include "core/library/list_items.h"

namespace tovi {
namespace {

TEST(ListItems, IndexByIdKeepsTheLastItemOfEachId) {
  const std::vector<Json> items = {
      {{"id", 3}, {"n", "a"}},   {{"id", "3"}, {"n", "b"}}, {{"id", 3}, {"n", "c"}}, {{"n", "d"}},
      {{"id", 2.5}, {"n", "e"}}, Json("not an item"),
  };
  const auto by_id = index_items_by_id(items);
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id.at(3)["n"], "c");
  EXPECT_EQ(by_id.at(0), Json("not an item"));
}

TEST(ListItems, PickGivesOneValueForEachItemInOrder) {
  const std::vector<Json> items = {{{"id", 7}, {"name", "x"}}, {{"name", nullptr}}, Json(5), {{"id", "8"}}};
  EXPECT_EQ(pick_item_ids(items), (std::vector<Json>{7, nullptr, nullptr, "8"}));
  EXPECT_EQ(pick_item_key(items, "name"), (std::vector<Json>{"x", nullptr, nullptr, nullptr}));
  EXPECT_TRUE(pick_item_key({}, "id").empty());
}

}  // namespace
}  // namespace tovi
