// The manual order through the real service, over a library made by
// addPaths: one table of neighbour cases (first parts at the 64-bit
// limits among them), each with every key the call must leave in the table
// and the order the list method then shows with the manual sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "tests/core/library/library_methods_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// Puts keys straight into asset_manual_order, sends one reorderAssets request, then compares the
// whole table and the order that list answers. Larger keys are shown first: the first part
// decides, and the second part orders the assets that share a first part. The cases name assets by
// literal ids, so OrderLibrary must prove its ids before they run. They also share one library,
// which is why the table is emptied and refilled for each.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Assets with an equal first part form a group. The second part is a double so that a moved asset
// can go between two others of its group without changing them: 4.0 fits between 5.0 and 3.0.
struct Key {
  int64_t id;
  int64_t first;
  double second;
};

// Ten images added in one call, in order, so that asset k (1 to 10) has id
// k; image 1 is the newest.
struct OrderLibrary {
  // The order of these members matters. The library needs its folder, and top_mtime must be read
  // after add_images has filled the assets table. Destruction runs backwards, so the library goes
  // before the folder.
  TempDir dir;
  LibraryService lib{dir / "data"};
  // ASSERT_TRUE cannot be used in a member initialiser, so the outcome is kept here and each test
  // asserts it first.
  bool added = add_images();
  // Assets without a key sit at their modification time: the newest one's.
  int64_t top_mtime = lib.count("SELECT max(mtime) FROM assets");

  bool add_images() {
    const char* const colours[] = {"red",    "green", "blue",    "white", "black",
                                   "yellow", "cyan",  "magenta", "gray",  "orange"};
    Json files = Json::array();
    for (int k = 1; k <= 10; ++k) {
      const fs::path file = dir / "media" / ("image" + std::to_string(k) + ".png");
      if (!make_png(file, colours[k - 1], "16x16")) return false;
      // The times fall from 999 to 990 as k grows, so no two images tie and image 1 comes first
      // while there are no keys.
      set_mtime(file, 1000 - k);
      files.push_back(file.string());
    }
    lib.result("addPaths", Json::array({files, Json::object()}));
    for (int k = 1; k <= 10; ++k) {
      // The query selects the id itself, so count gives that id here and not a number of rows.
      if (lib.count("SELECT id FROM assets WHERE name=?", {"image" + std::to_string(k) + ".png"}) != k) return false;
    }
    // Finding the ten names does not rule out further rows, so the total is checked too.
    return lib.count("SELECT count(*) FROM assets") == 10;
  }

  // Reads every scope, so a key written under the wrong one fails the comparison. The short column
  // names must match those built in rows_of.
  Json table() {
    return Json(
        lib.rows("SELECT manual_scope s,manual_asset_id id,sort_mtime f,sort_sub r FROM asset_manual_order "
                 "ORDER BY s,id"));
  }
  void set_keys(const std::string& scope, const std::vector<Key>& keys) {
    // Clears all scopes, because table() would also show keys left by a case with another scope.
    lib.exec("DELETE FROM asset_manual_order");
    for (const Key& k : keys)
      lib.exec("INSERT INTO asset_manual_order VALUES(?,?,?,?)", {scope, k.id, k.first, k.second});
  }
  // The list's manual order of the given assets.
  std::vector<int64_t> shown(const Json& view, const std::vector<int64_t>& among) {
    // Only ids in `among` are kept, so a case need not place all ten assets. An expected asset
    // that list leaves out makes the result shorter and still fails.
    Json query = {{"sort", "manual"}};
    if (!view.is_null()) query["view"] = view;
    std::vector<int64_t> order;
    const Json answer = lib.result("list", Json::array({query}));
    for (const Json& item : answer["items"]) {
      const int64_t id = item["id"];
      if (std::find(among.begin(), among.end(), id) != among.end()) order.push_back(id);
    }
    return order;
  }
};

Json rows_of(const std::string& scope, std::vector<Key> keys) {
  // Cases list their keys in whatever order reads best; sorting by id matches the ORDER BY of
  // table().
  std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) { return x.id < y.id; });
  Json rows = Json::array();
  for (const Key& k : keys) rows.push_back({{"s", scope}, {"id", k.id}, {"f", k.first}, {"r", k.second}});
  return rows;
}

TEST(ManualOrder, EachNeighbourCaseWritesItsKeysAndTheListShowsThem) {
  OrderLibrary l;
  ASSERT_TRUE(l.added);
  const int64_t top = l.top_mtime;
  // The cases expect the newest file to rank above small first parts such as 100: in "above the
  // newest file" image 1 has no key and is shown between asset 3 at top + 1000 and asset 2 at 100.
  ASSERT_GT(top, 1000);
  const Json project = l.lib.result("createProject", Json::array({"P"}));
  // Only these three are in the project, so a case with that scope can expect no other id in its
  // view.
  l.lib.result("addToProject", Json::array({{1, 2, 3}, project}));
  const std::string in_project = "project:" + std::to_string(project.get<int64_t>());
  // A group that also holds an asset without a key: image 4 at its file's time.
  const int64_t m4 = l.lib.count("SELECT mtime FROM assets WHERE id=4");

  struct Case {
    const char* what;
    std::vector<Key> before;
    // Only integers count as ids, and a repeated one counts once: 5, 5, 6, "7", 1.5 moves 5 and 6.
    // A usable seedIds wins over ids, so the seeding case leaves asset 3 without a key.
    Json request;  // scope is added from `scope`
    // When a group is too tight it is renumbered in steps of 10000, lowest first: 2.0 and 1.99999
    // become 20000 and 10000, and three moved assets cut that gap in four, at 17500, 15000 and
    // 12500. An asset in the group without a key gets one as well, as image 4 does with 30000.
    std::vector<Key> after;
    // Serves both as the filter given to shown() and as the expected order.
    std::vector<int64_t> shown;
    std::string scope = "global";
  };
  // First parts 300 and 100 leave room at 200, where two moved ids get 2000 and 1000 so that the
  // earlier id stays on top. Between 101 and 100 no integer fits, so the moved ids join group 100,
  // in steps of 1000 above the larger of its top second part and 1000000: 7.0 gives 1001000 and
  // 1002000, 3000000 gives 3001000. With one neighbour the first part goes 1000 past the end, as
  // from -50 to -1050. At the limits the exact middle is -0.5, and -1 is expected.
  const Case cases[] = {
      {"one group with room: halfway",
       {{1, 100, 5.0}, {2, 100, 3.0}},
       {{"ids", {3}}, {"prevId", 1}, {"nextId", 2}},
       {{1, 100, 5.0}, {2, 100, 3.0}, {3, 100, 4.0}},
       {1, 3, 2}},
      {"one group without room: renumbered, then spaced evenly",
       {{1, 100, 2.0}, {2, 100, 1.99999}},
       {{"ids", {3, 4, 5}}, {"prevId", 1}, {"nextId", 2}},
       {{1, 100, 20000}, {2, 100, 10000}, {3, 100, 17500}, {4, 100, 15000}, {5, 100, 12500}},
       {1, 3, 4, 5, 2}},
      {"a group with an asset at its file's time: renumbered with it",
       {{1, m4, 2.0}, {2, m4, 1.99999}},
       {{"ids", {3, 5, 6}}, {"prevId", 1}, {"nextId", 2}},
       {{1, m4, 20000}, {2, m4, 10000}, {3, m4, 17500}, {4, m4, 30000}, {5, m4, 15000}, {6, m4, 12500}},
       {4, 1, 3, 5, 6, 2}},
      {"one group, next shown above prev: renumbered, then just above next",
       {{1, 100, 1.0}, {2, 100, 2.0}},
       {{"ids", {3}}, {"prevId", 1}, {"nextId", 2}},
       {{1, 100, 10000}, {2, 100, 20000}, {3, 100, 21000}},
       {3, 2, 1}},
      {"first parts apart: the middle one",
       {{1, 300, 0}, {2, 100, 0}},
       {{"ids", {3, 4}}, {"prevId", 1}, {"nextId", 2}},
       {{1, 300, 0}, {2, 100, 0}, {3, 200, 2000}, {4, 200, 1000}},
       {1, 3, 4, 2}},
      {"adjacent first parts: next's group, above its rows and the floor",
       {{1, 101, 0}, {2, 100, 5.0}, {6, 100, 7.0}},
       {{"ids", {3, 4}}, {"prevId", 1}, {"nextId", 2}},
       {{1, 101, 0}, {2, 100, 5.0}, {6, 100, 7.0}, {3, 100, 1002000}, {4, 100, 1001000}},
       {1, 3, 4, 6, 2}},
      {"adjacent first parts: a group already above the floor",
       {{1, 101, 0}, {2, 100, 5.0}, {6, 100, 3000000}},
       {{"ids", {3}}, {"prevId", 1}, {"nextId", 2}},
       {{1, 101, 0}, {2, 100, 5.0}, {6, 100, 3000000}, {3, 100, 3001000}},
       {1, 3, 6, 2}},
      {"next's first part above prev's: on top of next's group, no floor",
       {{1, 100, 1.0}, {2, 300, 2.0}, {6, 300, 50.0}},
       {{"ids", {3}}, {"prevId", 1}, {"nextId", 2}},
       {{1, 100, 1.0}, {2, 300, 2.0}, {6, 300, 50.0}, {3, 300, 1050}},
       {3, 6, 2, 1}},
      {"prev only: below the lowest key",
       {{1, 500, 1.0}, {6, -50, 0}},
       {{"ids", {3, 4}}, {"prevId", 1}},
       {{1, 500, 1.0}, {6, -50, 0}, {3, -1050, 2000}, {4, -1050, 1000}},
       {1, 6, 3, 4}},
      {"next only: above the highest key",
       {{2, 100, 0}, {6, 9000000000000, 0}},
       {{"ids", {3}}, {"nextId", 2}},
       {{2, 100, 0}, {6, 9000000000000, 0}, {3, 9000000001000, 1000}},
       {3, 6, 2}},
      {"next only: above the newest file",
       {{2, 100, 0}},
       {{"ids", {3}}, {"nextId", 2}},
       {{2, 100, 0}, {3, top + 1000, 1000}},
       {3, 1, 2}},
      {"a prev among the moved ids is none",
       {{2, 100, 0}},
       {{"ids", {3, 4}}, {"prevId", 3}, {"nextId", 2}},
       {{2, 100, 0}, {3, top + 1000, 2000}, {4, top + 1000, 1000}},
       {3, 4, 1, 2}},
      {"a prev that names no asset is none",
       {{2, 100, 0}},
       {{"ids", {3}}, {"prevId", 99999}, {"nextId", 2}},
       {{2, 100, 0}, {3, top + 1000, 1000}},
       {3, 1, 2}},
      {"a prev that is no integer is none",
       {{2, 100, 0}},
       {{"ids", {3}}, {"prevId", "1"}, {"nextId", 2}},
       {{2, 100, 0}, {3, top + 1000, 1000}},
       {3, 1, 2}},
      {"repeated ids move once",
       {{1, 300, 0}, {2, 100, 0}},
       {{"ids", {5, 5, 6, "7", 1.5}}, {"prevId", 1}, {"nextId", 2}},
       {{1, 300, 0}, {2, 100, 0}, {5, 200, 2000}, {6, 200, 1000}},
       {1, 5, 6, 2}},
      {"no neighbour: nothing written", {{2, 100, 0}}, {{"ids", {3}}}, {{2, 100, 0}}, {3, 2}},
      {"seeding: one new first part above everything",
       {{2, 100, 0}},
       {{"seedIds", {7, 8, 9}}, {"ids", {3}}, {"nextId", 2}},
       {{2, 100, 0}, {7, top + 1000000, 3000}, {8, top + 1000000, 2000}, {9, top + 1000000, 1000}},
       {7, 8, 9, 2}},
      {"seedIds without an integer: a move",
       {{2, 100, 0}},
       {{"seedIds", {"7"}}, {"ids", {3}}, {"nextId", 2}},
       {{2, 100, 0}, {3, top + 1000, 1000}},
       {3, 1, 2}},
      {"a project's own order",
       {{1, 100, 5.0}, {2, 100, 3.0}},
       {{"ids", {3}}, {"prevId", 1}, {"nextId", 2}},
       {{1, 100, 5.0}, {2, 100, 3.0}, {3, 100, 4.0}},
       {1, 3, 2},
       in_project},

      // First parts at the 64-bit limits: sums and differences saturate.
      {"next only at the top limit",
       {{2, kMax, 0}},
       {{"ids", {3}}, {"nextId", 2}},
       {{2, kMax, 0}, {3, kMax, 1000}},
       {3, 2}},
      {"prev only at the bottom limit",
       {{1, kMin, 0}},
       {{"ids", {3}}, {"prevId", 1}},
       {{1, kMin, 0}, {3, kMin, 1000}},
       {3, 1}},
      {"neighbours at both limits: the middle one",
       {{1, kMax, 0}, {2, kMin, 0}},
       {{"ids", {3}}, {"prevId", 1}, {"nextId", 2}},
       {{1, kMax, 0}, {2, kMin, 0}, {3, -1, 1000}},
       {1, 3, 2}},
      {"adjacent first parts at the top limit",
       {{1, kMax, 0}, {2, kMax - 1, 0}},
       {{"ids", {3}}, {"prevId", 1}, {"nextId", 2}},
       {{1, kMax, 0}, {2, kMax - 1, 0}, {3, kMax - 1, 1001000}},
       {1, 3, 2}},
      {"adjacent first parts at the bottom limit",
       {{1, kMin + 1, 0}, {2, kMin, 0}},
       {{"ids", {3}}, {"prevId", 1}, {"nextId", 2}},
       {{1, kMin + 1, 0}, {2, kMin, 0}, {3, kMin, 1001000}},
       {1, 3, 2}},
      {"next at the top limit above prev at the bottom",
       {{1, kMin, 0}, {2, kMax, 5}},
       {{"ids", {3}}, {"prevId", 1}, {"nextId", 2}},
       {{1, kMin, 0}, {2, kMax, 5}, {3, kMax, 1005}},
       {3, 2, 1}},
      {"seeding above the top limit",
       {{6, kMax, 0}},
       {{"seedIds", {7, 8}}},
       {{6, kMax, 0}, {7, kMax, 2000}, {8, kMax, 1000}},
       {7, 8, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    l.set_keys(c.scope, c.before);
    Json request = c.request;
    request["scope"] = c.scope;
    EXPECT_EQ(l.lib.result("reorderAssets", Json::array({request})), (Json{{"ok", true}}));
    // Comparing all rows also shows that keys outside the move kept their values, or were
    // renumbered just as listed.
    EXPECT_EQ(l.table(), rows_of(c.scope, c.after));
    // The list picks the order by its view, not by a scope text, so a project case has to ask
    // through the project's view; a null view is left out of the query.
    const Json view = c.scope == "global" ? Json() : Json{{"type", "project"}, {"id", project}};
    EXPECT_EQ(l.shown(view, c.shown), c.shown);
  }
}

TEST(ManualOrder, ScopeDefaultsToGlobalAndNothingToDoStillAnswersOk) {
  OrderLibrary l;
  ASSERT_TRUE(l.added);
  for (const Json& scope : {Json(), Json(""), Json(5)}) {
    l.lib.exec("DELETE FROM asset_manual_order");
    // Seeding needs no neighbour, so one id is enough to write a key and show which scope it went
    // to.
    Json request = {{"seedIds", {4}}};
    if (!scope.is_null()) request["scope"] = scope;
    EXPECT_EQ(l.lib.result("reorderAssets", Json::array({request})), (Json{{"ok", true}})) << scope;
    EXPECT_EQ(l.lib.count("SELECT count(*) FROM asset_manual_order WHERE manual_scope='global'"), 1) << scope;
  }
  for (const Json& request : {Json(), Json("x"), Json::object(), Json{{"ids", Json::array()}, {"nextId", 2}}}) {
    EXPECT_EQ(l.lib.result("reorderAssets", Json::array({request})), (Json{{"ok", true}})) << request;
  }
  // The row left by the last scope pass is still there, so a count of 1 shows that these requests
  // neither added a key nor removed one.
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM asset_manual_order"), 1);
}

}  // namespace
}  // namespace tovi::test
