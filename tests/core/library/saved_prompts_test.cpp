// The prompt book through the real service: the rows each save leaves (an
// update keeping asset and creation time, a category update renaming only),
// the joined columns of promptsAll, deleting a category one level deep, and
// the model names known from assets.
#include <gtest/gtest.h>

#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// The service files the built-in tree and sample prompts at its first
// start; these tests start from an empty prompt book.
struct EmptyPromptBook : LibraryService {
  // The base constructor runs first, so the service has already started when the two deletes run.
  // Rows filed by that start are therefore gone before a test saves its own, and the counts and id
  // lists below see only what the test wrote.
  explicit EmptyPromptBook(const std::filesystem::path& data) : LibraryService(data) {
    exec("DELETE FROM prompts");
    exec("DELETE FROM prompt_cats");
  }
};

// The creation time depends on the clock, so it is reduced to 0 or 1 here and whole rows can be
// compared. The exact value is checked on its own at the end of the first test.
const char* const kPromptRow = "SELECT title,text,model,cat_id,asset_id,created_at>0 stamped FROM prompts WHERE id=?";

TEST(SavedPrompts, SavesLeaveTheirRowsAndUpdatesKeepAssetAndCreation) {
  TempDir dir;
  EmptyPromptBook lib(dir / "data");
  // Without an id the save inserts a row. No asset 5 exists in this library, yet the rows below
  // expect 5 back, so a prompt may name an asset the library does not hold.
  const Json first = lib.result(
      "promptSave",
      Json::array({{{"title", "雨夜"}, {"text", "neon rain"}, {"model", "m1"}, {"cat_id", 2}, {"asset_id", 5}}}));
  ASSERT_EQ(first["ok"], true);
  const Json id = first["id"];
  ASSERT_TRUE(id.is_number_integer());
  // A save would stamp the current time, never 7, so an update that restamped the row could not
  // pass the check after the loop.
  lib.exec("UPDATE prompts SET created_at=7 WHERE id=?", {id});

  struct Case {
    Json prompt;
    Json row;
  };
  // Both cases update the same row, one after the other. The first sends asset_id 9 and must still
  // read 5. The second sends no model and expects the empty text, not the "m2" left by the first,
  // so an update replaces members that are left out instead of keeping them.
  const Case cases[] = {
      {{{"id", id}, {"title", "雨夜 2"}, {"text", "t"}, {"model", "m2"}, {"cat_id", 3}, {"asset_id", 9}},
       {{"title", "雨夜 2"}, {"text", "t"}, {"model", "m2"}, {"cat_id", 3}, {"asset_id", 5}, {"stamped", 1}}},
      // Members of the wrong kind are stored as the empty text or NULL.
      {{{"id", id}, {"title", 12}, {"text", nullptr}, {"cat_id", "3"}},
       {{"title", ""}, {"text", ""}, {"model", ""}, {"cat_id", nullptr}, {"asset_id", 5}, {"stamped", 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lib.result("promptSave", Json::array({c.prompt})), (Json{{"ok", true}, {"id", id}})) << c.prompt;
    EXPECT_EQ(lib.rows(kPromptRow, {id}), (std::vector<Json>{c.row})) << c.prompt;
  }
  // Read after both updates, so neither of them may have touched the creation time.
  EXPECT_EQ(lib.count("SELECT created_at FROM prompts WHERE id=?", {id}), 7);

  // A new id is taken as given; without one the new row's id is answered.
  EXPECT_EQ(lib.result("promptSave", Json::array({{{"id", 40}, {"title", "x"}}})), (Json{{"ok", true}, {"id", 40}}));
  // The highest id in the table is 40 at this point, so the next row gets 41. The check has to
  // come before the delete of 40 below.
  EXPECT_EQ(lib.result("promptSave", Json::array({{{"title", "y"}}}))["id"], 41);

  EXPECT_TRUE(lib.result("promptDelete", Json::array({40})).is_null());
  // Deleting an id that names no prompt also answers null and removes nothing. Three rows were
  // saved and only 40 goes, which leaves the 2 counted next.
  EXPECT_TRUE(lib.result("promptDelete", Json::array({999})).is_null());
  EXPECT_EQ(lib.count("SELECT count(*) FROM prompts"), 2);
}

TEST(SavedPrompts, CategorySaveRenamesOnlyAndDeleteReachesOneLevel) {
  TempDir dir;
  EmptyPromptBook lib(dir / "data");
  auto save = [&](const Json& category) { return lib.result("catSave", Json::array({category}))["id"]; };
  // The tree is top with children child_a and child_b, grandchild under child_a, and other as a
  // second root. It is deep enough to tell a delete of one level from a delete of the whole
  // subtree.
  const Json top = save({{"name", "人像"}});
  const Json child_a = save({{"name", "a"}, {"parent_id", top}});
  const Json child_b = save({{"name", "b"}, {"parent_id", top}});
  const Json grandchild = save({{"name", "g"}, {"parent_id", child_a}});
  const Json other = save({{"name", "other"}});

  // The save names a new parent, but the row must keep top. This matters further down as well: had
  // child_b moved under other, deleting top would no longer reach it.
  EXPECT_EQ(lib.result("catSave", Json::array({{{"id", child_b}, {"name", "b2"}, {"parent_id", other}}})),
            (Json{{"ok", true}, {"id", child_b}}));
  EXPECT_EQ(lib.rows("SELECT name,parent_id FROM prompt_cats WHERE id=?", {child_b}),
            (std::vector<Json>{{{"name", "b2"}, {"parent_id", top}}}));

  // One prompt is filed per category in this order, so reading the prompts by id later gives the
  // results for top, child_a, child_b, grandchild and other in turn.
  for (const Json& cat : {top, child_a, child_b, grandchild, other}) {
    lib.result("promptSave", Json::array({{{"title", "p"}, {"cat_id", cat}}}));
  }
  EXPECT_TRUE(lib.result("catDelete", Json::array({top})).is_null());
  // The delete takes top and its two children. The grandchild stays although its parent row is
  // gone.
  EXPECT_EQ(lib.rows("SELECT name FROM prompt_cats ORDER BY id"),
            (std::vector<Json>{{{"name", "g"}}, {{"name", "other"}}}));
  // No prompt is deleted with its category. The first three lose their cat_id because their
  // categories went, and the last two keep theirs because grandchild and other still exist.
  EXPECT_EQ(lib.rows("SELECT cat_id FROM prompts ORDER BY id"), (std::vector<Json>{{{"cat_id", nullptr}},
                                                                                   {{"cat_id", nullptr}},
                                                                                   {{"cat_id", nullptr}},
                                                                                   {{"cat_id", grandchild}},
                                                                                   {{"cat_id", other}}}));
}

TEST(SavedPrompts, AllJoinsThumbnailsAndPresentAssets) {
  TempDir dir;
  EmptyPromptBook lib(dir / "data");
  // The joined columns get values that differ from the defaults 0 and the empty text, so a join
  // that took place can be told from one that did not. Asset 2 has missing=2, which means it is in
  // the trash.
  lib.exec(
      "INSERT INTO assets(id,path,name,kind,tv,status,missing) VALUES(1,'/n/1','a','image',4,2,0),"
      "(2,'/n/2','b','video',6,1,2)");
  // Categories come by sort and then by id: 2 and 3 share sort 0 and precede 1 with sort 5,
  // although 1 was inserted first.
  lib.exec("INSERT INTO prompt_cats(id,name,sort) VALUES(1,'late',5),(2,'early',0),(3,'early too',0)");
  // Prompts come newest first, and for equal times the higher id leads. The times 10, 20, 20 and 5
  // therefore give the ids 3, 2, 1, 4.
  lib.exec(
      "INSERT INTO prompts(id,title,asset_id,created_at) VALUES(1,'shown',1,10),(2,'in trash',2,20),"
      "(3,'plain',NULL,20),(4,'remote thumb',NULL,5)");
  // The insert names no columns, so its values depend on the column order of the table. Prompt 1
  // has a local file and answers its last value, 99, as thumb_local. Prompt 4 has an empty local
  // path, so it answers 0 in spite of the 77.
  lib.exec("INSERT INTO prompt_thumbs VALUES(1,'https://x/1.png','thumbs/p1.png',99),(4,'https://x/4.png','',77)");

  const Json all = lib.result("promptsAll", Json::array());
  std::vector<Json> cats;
  for (const Json& cat : all["cats"]) cats.push_back(cat["name"]);
  EXPECT_EQ(cats, (std::vector<Json>{"early", "early too", "late"}));
  EXPECT_EQ(all["cats"][0], (Json{{"id", 2}, {"name", "early"}, {"parent_id", nullptr}, {"sort", 0}}));

  struct Row {
    Json title, thumb_url, thumb_local, asset_tv, asset_status, asset_kind;
  };
  // The prompt whose asset is in the trash reads just like one without an asset: 0, 0 and the
  // empty text.
  const Row expected[] = {
      {"plain", "", 0, 0, 0, ""},
      {"in trash", "", 0, 0, 0, ""},
      {"shown", "https://x/1.png", 99, 4, 2, "image"},
      {"remote thumb", "https://x/4.png", 0, 0, 0, ""},
  };
  // The loop pairs answer and expectation by position, so a wrong count has to stop the test
  // first.
  ASSERT_EQ(all["prompts"].size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Json& p = all["prompts"][i];
    const Row& e = expected[i];
    EXPECT_EQ(p["title"], e.title) << i;
    EXPECT_EQ(p["thumb_url"], e.thumb_url) << i;
    EXPECT_EQ(p["thumb_local"], e.thumb_local) << i;
    EXPECT_EQ(p["asset_tv"], e.asset_tv) << i;
    EXPECT_EQ(p["asset_status"], e.asset_status) << i;
    EXPECT_EQ(p["asset_kind"], e.asset_kind) << i;
    EXPECT_EQ(p.size(), 13u) << p;  // the eight prompt columns and the five joined ones
  }
}

TEST(SavedPrompts, AllModelsListsEachNameOnceFromEveryAsset) {
  TempDir dir;
  LibraryService lib(dir / "data");
  EXPECT_EQ(lib.result("allModels", Json::array()), Json::array());
  // Assets count whatever their missing value is: "flux" appears for 0 and 1 and is listed once,
  // and "可灵" belongs to an asset in the trash. The empty text and NULL are no names. The number 12
  // must come back as a string, since the conversion to strings below throws on a JSON number.
  lib.exec(
      "INSERT INTO assets(id,path,model,missing) VALUES(1,'/n/1','flux',0),(2,'/n/2','flux',1),"
      "(3,'/n/3','可灵',2),(4,'/n/4','',0),(5,'/n/5',NULL,0),(6,'/n/6',12,0)");
  const Json models = lib.result("allModels", Json::array());
  std::vector<std::string> names = models.get<std::vector<std::string>>();
  // The answer's order is not part of the check, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"12", "flux", "可灵"}));
}

}  // namespace
}  // namespace tovi::test
