// Star ratings through the real service: which ratings are stored (integers
// clamped to 0..5, 0 and everything else clearing), only for assets that
// exist (ids of none are named in the answer, or fail the call when no id
// names an asset), and reading them back.
#include <gtest/gtest.h>

#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

void add_assets(LibraryService& lib, std::initializer_list<int> ids) {
  for (int id : ids) {
    lib.exec("INSERT INTO assets(id,path,name,kind) VALUES(?,?,?, 'image')",
             {id, "/nowhere/" + std::to_string(id) + ".png", std::to_string(id) + ".png"});
  }
}

std::vector<Json> ratings(LibraryService& lib) {
  return lib.rows("SELECT asset_id,value FROM tool_asset_ratings ORDER BY asset_id");
}

TEST(Ratings, IntegersAreClampedAndEverythingElseClears) {
  TempDir dir;
  LibraryService lib(dir / "data");
  add_assets(lib, {1, 2, 3});
  const Json ids = Json::array({1, 2, "3", 999});
  struct Case {
    Json rating;
    std::vector<Json> rows;  // of assets 1 and 2 (3 is named as text, 999 has no asset)
  };
  const Case cases[] = {
      {9, {{{"asset_id", 1}, {"value", 5}}, {{"asset_id", 2}, {"value", 5}}}},
      {3, {{{"asset_id", 1}, {"value", 3}}, {{"asset_id", 2}, {"value", 3}}}},
      {0, {}},
      {-3, {}},
      {2.5, {}},
      {"4", {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    lib.exec("DELETE FROM tool_asset_ratings");
    lib.exec("INSERT INTO tool_asset_ratings VALUES(1,1),(2,1)");
    // The two assets are rated; the answer names the id that has none.
    EXPECT_EQ(lib.result("setRating", Json::array({ids, c.rating})), (Json{{"errors", {"素材 999 不存在"}}}))
        << c.rating;
    EXPECT_EQ(ratings(lib), c.rows) << c.rating;
  }
}

TEST(Ratings, OtherAssetsAndMalformedIdsAreLeftAlone) {
  TempDir dir;
  LibraryService lib(dir / "data");
  add_assets(lib, {1, 2});
  lib.exec("INSERT INTO tool_asset_ratings VALUES(2,4)");
  for (const Json& ids : {Json::array(), Json("1"), Json(1), Json()}) {
    EXPECT_EQ(lib.result("setRating", Json::array({ids, 5})), true) << ids;
    EXPECT_EQ(lib.result("setRating", Json::array({ids, 0})), true) << ids;
  }
  EXPECT_EQ(lib.result("setRating", Json::array({Json::array({1, 2.5, 77}), 2})),
            (Json{{"errors", {"素材 77 不存在"}}}));
  EXPECT_EQ(lib.result("setRating", Json::array({Json::array({1}), 2})), true);
  EXPECT_EQ(ratings(lib), (std::vector<Json>{{{"asset_id", 1}, {"value", 2}}, {{"asset_id", 2}, {"value", 4}}}));
}

TEST(Ratings, OnlyUnknownIdsFailNamingThem) {
  TempDir dir;
  LibraryService lib(dir / "data");
  add_assets(lib, {1});
  struct Case {
    Json ids;
    Json rating;
    std::string error;
  };
  const Case cases[] = {
      {Json::array({99999}), 3, "素材 99999 不存在"},
      {Json::array({99999}), 0, "素材 99999 不存在"},
      {Json::array({7, 8, 7}), 5, "素材 7、8 不存在"},
  };
  for (const Case& c : cases) EXPECT_EQ(lib.error("setRating", Json::array({c.ids, c.rating})), c.error) << c.ids;
  EXPECT_EQ(ratings(lib), std::vector<Json>{});
}

TEST(Ratings, GetAnswersTheRatingOrZero) {
  TempDir dir;
  LibraryService lib(dir / "data");
  add_assets(lib, {1, 2});
  lib.exec("INSERT INTO tool_asset_ratings VALUES(1,4),(0,2)");
  const std::pair<Json, Json> cases[] = {
      {1, 4},   {2, 0}, {999, 0}, {"1", 2},  // not an integer: reads the rating of asset 0
      {1.5, 2},
  };
  for (const auto& [id, rating] : cases) EXPECT_EQ(lib.result("getRating", Json::array({id})), rating) << id;
}

}  // namespace
}  // namespace tovi::test
