// Pointing board items at the asset kept when duplicates are merged.
#include "core/boards/boards.h"

#include <gtest/gtest.h>

#include "core/boards/zurar_document.h"
#include "core/runtime/file_ownership.h"
#include "tests/core/boards/board_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

// Reads the stored text straight from the table, so the tests see the exact bytes and key order. A
// missing row is recorded with EXPECT_TRUE, because gtest's ASSERT macros only compile in
// functions that return void.
std::string board_data(Connection& db, const char* id) {
  auto stmt = prepare(db, "SELECT data FROM tovi_boards WHERE id=?");
  stmt->bind(1, id);
  EXPECT_TRUE(stmt->step().value());
  return stmt->text(0);
}

// Board "a" mixes items that must move with lookalikes that must not: a note with asset 5, an
// asset item with another id, one whose id is the text "5", and a bare number among the nodes.
TEST(RetargetBoards, RewritesOnlyMatchingAssetItems) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  ASSERT_TRUE(
      exec_batch(
          state.db,
          R"(INSERT INTO tovi_boards VALUES('a','A','{"nodes":[{"type":"asset","asset":5},{"type":"note","asset":5},)"
          R"({"type":"asset","asset":7},{"type":"asset","asset":"5"},3]}',1,0);)"
          R"(INSERT INTO tovi_boards VALUES('b','B','{"nodes":[{"type":"asset","asset":9}]}',4,0);)")
          .ok());
  // Asset 6 is on neither board, so a removed id that no item shows must not make the call fail.
  ASSERT_TRUE(retarget_zurar_assets(state.db, 1, {5, 6}).ok());
  // A rewritten board is parsed and written out again, which sorts the keys of each object:
  // "asset" now stands before "type" even in the note that was not retargeted. Only the first
  // node's value changes, from 5 to 1.
  EXPECT_EQ(board_data(state.db, "a"),
            R"({"nodes":[{"asset":1,"type":"asset"},{"asset":5,"type":"note"},{"asset":7,"type":"asset"},)"
            R"({"asset":"5","type":"asset"},3]})");
  // The row was seeded with rev 1 and updated 0, so one rewrite gives revision 2 and a positive
  // time.
  EXPECT_EQ(query_count(state.db, "SELECT rev FROM tovi_boards WHERE id='a'").value(), 2);
  EXPECT_GT(query_count(state.db, "SELECT updated FROM tovi_boards WHERE id='a'").value(), 0);
  // An unchanged board keeps its revision and its text.
  EXPECT_EQ(query_count(state.db, "SELECT rev FROM tovi_boards WHERE id='b'").value(), 4);
  // The keys still stand in their unsorted order here, so an equal text shows that the row was not
  // even written back in normalised form.
  EXPECT_EQ(board_data(state.db, "b"), R"({"nodes":[{"type":"asset","asset":9}]})");
}

// The largest board a library holds (every node the normaliser allows,
// with all their keys) is read and rewritten like any other.
TEST(RetargetBoards, TheLargestBoardIsRewrittenToo) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  Json nodes = Json::array();
  // Even nodes show asset 5 and odd nodes asset 6. Only 5 is removed below, so every second node
  // has to move while its neighbours stay.
  for (int i = 0; i < 30000; ++i) nodes.push_back(board_node("asset", "n" + std::to_string(i), {{"asset", 5 + i % 2}}));
  auto doc = normalize_zurar_document(Json{{"name", "b"}, {"nodes", nodes}});
  ASSERT_TRUE(doc.ok());
  auto insert = prepare(state.db, "INSERT INTO tovi_boards VALUES('x','X',?,1,0)");
  insert->bind(1, to_compact(*doc));
  ASSERT_TRUE(insert->run().ok());
  const auto st = retarget_zurar_assets(state.db, 1, {5});
  ASSERT_TRUE(st.ok()) << st.error().message;
  const Json stored = Json::parse(board_data(state.db, "x"));
  // The size is asserted before the lookups, because indexing a const array past its end is
  // undefined. Node 29998 is the last even one, so it shows that the rewrite reaches the end of
  // the list.
  ASSERT_EQ(stored["nodes"].size(), 30000u);
  EXPECT_EQ(stored["nodes"][0]["asset"], 1);
  EXPECT_EQ(stored["nodes"][1]["asset"], 6);
  EXPECT_EQ(stored["nodes"][29998]["asset"], 1);
  EXPECT_EQ(query_count(state.db, "SELECT rev FROM tovi_boards WHERE id='x'").value(), 2);
}

TEST(RetargetBoards, DamagedBoardsFailTheCall) {
  struct Case {
    const char* data;
    const char* message;
  };
  // The first three texts are valid JSON without an array under "nodes": the key is missing, holds
  // an object, or the root is itself an array. The last does not parse at all, so its null message
  // means that only the failure is checked, not the wording.
  const Case cases[] = {{R"({"items":[]})", "画板数据损坏"},
                        {R"({"nodes":{}})", "画板数据损坏"},
                        {"[1]", "画板数据损坏"},
                        {"not json", nullptr}};
  for (const auto& c : cases) {
    // Each case gets a new library, so the id 'x' can be inserted again and an earlier damaged
    // board cannot be what fails the call.
    TempDir dir;
    AppState state = open_test_library(dir.path());
    auto insert = prepare(state.db, "INSERT INTO tovi_boards VALUES('x','X',?,1,0)");
    insert->bind(1, c.data);
    ASSERT_TRUE(insert->run().ok());
    auto st = retarget_zurar_assets(state.db, 1, {2});
    ASSERT_FALSE(st.ok()) << c.data;
    if (c.message) {
      EXPECT_EQ(st.error().message, c.message);
    }
  }
}

TEST(RetargetBoards, WithoutTheTableNothingHappens) {
  TempDir dir;
  // The file does not exist yet, hence SQLITE_OPEN_CREATE. It is opened directly and not through
  // open_test_library, so that there is no board table to read.
  auto db = open_database((dir / "x.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
  EXPECT_TRUE(retarget_zurar_assets(*db, 1, {2}).ok());
}

// Many merges over boards with many items: every removed asset's item
// moves to its kept asset, and the boards end exactly as after one call
// per merge (data, and a revision raised once per merge that changed it).
TEST(RetargetBoards, ManyMergesAtOnceEndAsOneCallPerMerge) {
  // Must stay at 1000 or below: beyond that the ranges g, 1000 + g and 2000 + g would overlap, and
  // the remainder by 1000 used further down would no longer give the group.
  constexpr int kGroups = 200;
  // Group g keeps asset g and removes 1000 + g and 2000 + g. Board "all"
  // shows every removed asset, "half" those of the even groups, "none" only
  // kept assets.
  std::vector<ZurarRetarget> merges;
  for (int g = 0; g < kGroups; ++g) merges.push_back({g, {1000 + g, 2000 + g}});
  // Each node's id records the asset it showed at first, such as "n2007", so the expected asset
  // can still be worked out after the item has moved.
  const auto board = [&](auto shows) {
    Json nodes = Json::array();
    for (int g = 0; g < kGroups; ++g)
      for (int asset : {g, 1000 + g, 2000 + g})
        if (shows(g, asset))
          nodes.push_back(Json{{"type", "asset"}, {"id", "n" + std::to_string(asset)}, {"asset", asset}});
    return to_compact(Json{{"nodes", nodes}});
  };
  const std::pair<const char*, std::string> boards[] = {
      {"all", board([](int, int) { return true; })},
      {"half", board([](int g, int asset) { return asset == g || g % 2 == 0; })},
      {"none", board([](int g, int asset) { return asset == g; })}};
  // Both libraries get the same rows at revision 1, which lets the results be compared byte for
  // byte.
  const auto seed = [&](Connection& db) {
    for (const auto& [id, data] : boards) {
      auto insert = prepare(db, "INSERT INTO tovi_boards VALUES(?,?,?,1,0)");
      insert->bind(1, id).bind(2, id).bind(3, data);
      ASSERT_TRUE(insert->run().ok());
    }
  };
  TempDir dir;
  AppState together = open_test_library(dir / "together");
  AppState one_by_one = open_test_library(dir / "one");
  seed(together.db);
  seed(one_by_one.db);
  ASSERT_TRUE(retarget_zurar_assets(together.db, merges).ok());
  for (const ZurarRetarget& merge : merges)
    ASSERT_TRUE(retarget_zurar_assets(one_by_one.db, merge.kept, merge.removed).ok());

  // Every merge changes "all", so it ends at 1 + 200 = 201. Only the 100 even groups touch "half",
  // giving 101, and "none" stays at 1.
  const std::pair<const char*, int64_t> revisions[] = {{"all", 1 + kGroups}, {"half", 1 + kGroups / 2}, {"none", 1}};
  for (const auto& [id, rev] : revisions) {
    const Json doc = Json::parse(board_data(together.db, id));
    size_t items = 0;
    for (const Json& node : doc["nodes"]) {
      ++items;
      const std::string item = node["id"];
      // For "n2007" this takes 2007 % 1000 = 7, the asset kept by group 7. A kept item such as
      // "n7" gives 7 as well.
      const int64_t shown = std::stoll(item.substr(1)) % 1000;
      EXPECT_EQ(node["asset"], shown) << id << " " << item;
    }
    EXPECT_EQ(items, Json::parse(board_data(one_by_one.db, id))["nodes"].size()) << id;
    EXPECT_EQ(board_data(together.db, id), board_data(one_by_one.db, id)) << id;
    const std::string rev_sql = std::string("SELECT rev FROM tovi_boards WHERE id='") + id + "'";
    EXPECT_EQ(query_count(together.db, rev_sql).value(), rev) << id;
    EXPECT_EQ(query_count(one_by_one.db, rev_sql).value(), rev) << id;
  }
  EXPECT_EQ(Json::parse(board_data(together.db, "all"))["nodes"].size(), 3u * kGroups);
  EXPECT_EQ(board_data(together.db, "none"), boards[2].second);
}

// Boards made by the board methods, merged by the duplicate clean's
// journaled trash batch.
TEST(RetargetBoards, DuplicateCleanShowsTheKeptAssetOnBoards) {
  TempDir dir;
  const fs::path media = dir / "media";
  // The copies share the bytes of keep.png, which makes them duplicates, while the blue picture
  // stays outside the group.
  ASSERT_TRUE(make_png(media / "keep.png", "red"));
  fs::copy_file(media / "keep.png", media / "copy1.png");
  fs::copy_file(media / "keep.png", media / "copy2.png");
  ASSERT_TRUE(make_png(media / "other.png", "blue"));
  LibraryService lib(dir / "lib");
  lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
  const auto id = [&](const char* name) { return lib.count("SELECT id FROM assets WHERE name=?", {name}); };
  const int64_t keep = id("keep.png"), copy1 = id("copy1.png"), copy2 = id("copy2.png"), other = id("other.png");
  ASSERT_GT(keep, 0);
  ASSERT_GT(copy1, 0);
  ASSERT_GT(copy2, 0);

  const auto asset = [](const std::string& node, int64_t asset_id, const char* kind) {
    return board_node("asset", node, {{"asset", asset_id}, {"kind", kind}});
  };
  const std::string a = lib.result("zurarNew", Json::array({"A"}))["id"];
  const std::string b = lib.result("zurarNew", Json::array({"B"}))["id"];
  // Two duplicates have to move. The kept asset, the PDF node with the negative id and the note
  // carrying copy1's number have to stay as they are.
  const Json nodes_a = Json::array({asset("1", copy1, "image"), asset("2", copy2, "image"), asset("3", keep, "image"),
                                    asset("4", -copy1, "pdf"), board_node("note", "5", {{"asset", copy1}})});
  ASSERT_EQ(lib.result("zurarSave", Json::array({a, 1, Json{{"nodes", nodes_a}}})), 2);
  ASSERT_EQ(lib.result("zurarSave", Json::array({b, 1, Json{{"nodes", Json::array({asset("1", other, "image")})}}})),
            2);
  const auto row = [&](const std::string& board) {
    return lib.rows("SELECT data,rev,updated FROM tovi_boards WHERE id=?", {board}).at(0);
  };
  const Json a_before = row(a), b_before = row(b);
  // The file-use checks and the system information read the stored form.
  const auto referenced = [&](int64_t asset_id) { return zurar_media_refs(lib.state, asset_id, a).value(); };
  EXPECT_TRUE(referenced(copy1));
  // The other picture is only on board b, so the lookup made with board a must not find it.
  EXPECT_FALSE(referenced(other));
  EXPECT_EQ(lib.result("systemInfo", Json::array())["boardsCount"], 2);

  // The member list includes the kept asset itself, yet only the two copies are counted.
  EXPECT_EQ(lib.result("dupeClean", Json::array({{{"keepId", keep}, {"members", {keep, copy1, copy2}}}}))["n"], 2);

  const Json shown = lib.result("zurarGet", Json::array({a}));
  std::vector<int64_t> assets;
  for (const Json& node : shown["nodes"]) assets.push_back(node["asset"]);
  // The PDF node names a registered document, never a library asset; the
  // note is no asset item.
  EXPECT_EQ(assets, (std::vector<int64_t>{keep, keep, keep, -copy1, copy1}));
  // The save made revision 2. The clean adds just one, although two items moved.
  EXPECT_EQ(shown["rev"], 3);
  // Built from the text stored before the clean with two ids replaced, so a change to anything
  // else on the board would show.
  Json expected = Json::parse(a_before["data"].get<std::string>());
  expected["nodes"][0]["asset"] = keep;
  expected["nodes"][1]["asset"] = keep;
  EXPECT_EQ(row(a)["data"], to_compact(expected));
  // The row includes the revision and the update time, so an uninvolved board must not be touched
  // at all.
  EXPECT_EQ(row(b), b_before);
  // The note still holds copy1's number and the PDF node its negative, but neither counts as a use
  // of that asset.
  EXPECT_FALSE(referenced(copy1));
  EXPECT_TRUE(referenced(keep));

  // The page still holding revision 2 must reopen the board.
  EXPECT_EQ(lib.error("zurarSave", Json::array({a, 2, Json{{"nodes", nodes_a}}})), "画板已在别处改动，请重新打开");
  // Saving with the current revision works, and the document may carry the "id" and "rev" keys
  // that zurarGet returned.
  EXPECT_EQ(lib.result("zurarSave", Json::array({a, 3, shown})), 4);
}

}  // namespace
}  // namespace tovi::test
