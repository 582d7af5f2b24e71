// Taking sources and projects out of the library and back, through the real
// service over a library made by addPaths: the states each call leaves, the
// undo records exactly as other code reads them, undo newest first, a
// project whose name was taken again meanwhile, ids never handed out twice,
// and the failures that must leave everything (the record too) as it was.
#include <gtest/gtest.h>

#include "tests/core/library/library_methods_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// The members depend on their order: the service needs the folder, the sample media need the
// service, and the source ids need the media. Destruction runs backwards, so the service is gone
// before its folder is deleted. The samples are eight assets, seven from the media source and one
// from other.
struct RemovalLibrary {
  TempDir dir;
  LibraryService lib{dir / "data"};
  std::map<std::string, int64_t> ids = add_sample_media(lib, dir.path());
  int64_t media = source_id("media"), other = source_id("other");

  int64_t source_id(const std::string& folder) {
    // at(0) throws when no source has this path, so a change in the sample media stops the fixture
    // at once and does not leave a wrong id behind.
    return lib.rows("SELECT id FROM sources WHERE path=?", {(dir / folder).string()}).at(0)["id"];
  }
  // Reads the state of one asset: 0 is present, 1 is a missing file, 2 is in the trash and 3 is
  // removed from the library.
  Json state_of(const std::string& name) {
    return lib.rows("SELECT missing FROM assets WHERE id=?", {ids.at(name)}).at(0)["missing"];
  }
  // The asset states by name, in name order.
  Json states() {
    // Keyed by name, so the sample names have to be distinct; a second asset of the same name
    // would overwrite the first.
    Json out = Json::object();
    for (const Json& row : lib.rows("SELECT name,missing FROM assets"))
      out[row["name"].get<std::string>()] = row["missing"];
    return out;
  }
  // The data column stays raw text, so comparisons cover the exact serialized form. The oldest
  // record comes first, and the last one is what the next undo takes.
  Json records() { return Json(lib.rows("SELECT method,data FROM native_undo ORDER BY id")); }
  Json undo_count() { return lib.result("canUndoRemoval", Json::array()); }
};

TEST(RemovalUndo, RemoveSourceHidesItsPresentAssetsAndUndoBringsThemBack) {
  RemovalLibrary l;
  // Two of the seven media assets are already missing before the removal. They must neither be
  // hidden by it nor be turned into present ones by the undo.
  l.lib.exec("UPDATE assets SET missing=1 WHERE id IN(?,?)", {l.ids["tone.wav"], l.ids["ref.jpg"]});
  const Json p = l.lib.result("createProject", Json::array({"P"}));
  l.lib.result("addTag", Json::array({{l.ids["海报_V1.png"]}, "keep"}));
  l.lib.result("addToProject", Json::array({{l.ids["海报_V1.png"]}, p}));
  const Json before = l.states();
  Json hidden = Json::array();
  // Collected before the removal, while the present assets can still be told from the missing
  // ones. The order by id matters because the record lists them that way and is compared as text.
  for (const Json& row : l.lib.rows("SELECT id FROM assets WHERE source_id=? AND missing=0 ORDER BY id", {l.media}))
    hidden.push_back(row["id"]);
  ASSERT_EQ(hidden.size(), 5u);

  EXPECT_EQ(l.lib.result("removeSource", Json::array({l.media})), (Json{{"name", "media"}, {"ok", true}}));
  for (const Json& id : hidden) EXPECT_EQ(l.lib.rows("SELECT missing FROM assets WHERE id=?", {id})[0]["missing"], 3);
  EXPECT_EQ(l.state_of("tone.wav"), 1);
  EXPECT_EQ(l.state_of("ref.jpg"), 1);
  EXPECT_EQ(l.state_of("other.png"), 0);
  // The source row is kept and only flagged, so the undo can clear the flag and the assets keep a
  // valid source.
  EXPECT_EQ(l.lib.count("SELECT removing FROM sources WHERE id=" + std::to_string(l.media)), 1);
  // Both kinds of removal share one record format. Removing a source leaves the project null and
  // the members empty, since no project is involved.
  const Json data = {
      {"assets", hidden}, {"label", "media"}, {"members", Json::array()}, {"project", nullptr}, {"sources", {l.media}}};
  EXPECT_EQ(l.records(), Json::array({{{"method", "removeSource"}, {"data", to_compact(data)}}}));
  EXPECT_EQ(l.undo_count(), 1);
  EXPECT_EQ(item_names(l.lib.result("list", Json::array({Json::object()}))), std::vector<std::string>{"other.png"});

  // One hidden asset went to the trash meanwhile: it stays there.
  l.lib.exec("UPDATE assets SET missing=2 WHERE id=?", {l.ids["clip.mp4"]});
  // Of the five recorded assets only those still in state 3 come back. clip.mp4 has moved on to
  // state 2, so four return.
  EXPECT_EQ(l.lib.result("undoRemoval", Json::array()), (Json{{"label", "media"}}));
  Json expected = before;
  expected["clip.mp4"] = 2;
  EXPECT_EQ(l.states(), expected);
  EXPECT_EQ(l.lib.count("SELECT removing FROM sources WHERE id=" + std::to_string(l.media)), 0);
  EXPECT_EQ(l.undo_count(), 0);
  // Tags and links lived through it.
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM asset_tags"), 1);
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM asset_projects"), 1);
  // With nothing left to undo the answer is null, not an error.
  EXPECT_TRUE(l.lib.result("undoRemoval", Json::array()).is_null());
}

TEST(RemovalUndo, ForgetAndClearMissingDropOnlyGoneAssetsAndLeaveNoRecord) {
  RemovalLibrary l;
  l.lib.exec("UPDATE assets SET missing=1 WHERE id IN(?,?)", {l.ids["tone.wav"], l.ids["ref.jpg"]});
  // Three ids, three outcomes: square.png is present and is left alone, tone.wav is missing and is
  // dropped, and ref.jpg is missing too but is ignored because its id is given as text.
  EXPECT_TRUE(
      l.lib.result("forget", Json::array({{l.ids["square.png"], l.ids["tone.wav"], std::to_string(l.ids["ref.jpg"])}}))
          .is_null());
  EXPECT_EQ(l.state_of("square.png"), 0);
  EXPECT_EQ(l.state_of("tone.wav"), 3);
  EXPECT_EQ(l.state_of("ref.jpg"), 1);
  EXPECT_EQ(l.undo_count(), 0);

  // Takes no ids and drops whatever is still in state 1. Here that is ref.jpg alone, which leaves
  // six of the eight assets present.
  EXPECT_TRUE(l.lib.result("clearMissing", Json::array()).is_null());
  EXPECT_EQ(l.state_of("ref.jpg"), 3);
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM assets WHERE missing=0"), 6);
  EXPECT_EQ(l.undo_count(), 0);
  // Neither call wrote an undo record, so tone.wav cannot be brought back this way.
  EXPECT_TRUE(l.lib.result("undoRemoval", Json::array()).is_null());
  EXPECT_EQ(l.state_of("tone.wav"), 3);
}

TEST(RemovalUndo, TwoRemovalsAreUndoneNewestFirst) {
  RemovalLibrary l;
  const Json p = l.lib.result("createProject", Json::array({"P"}));
  const int64_t a = l.ids["海报_V1.png"], b = l.ids["square.png"];
  l.lib.result("addToProject", Json::array({{a, b}, p}));

  // Without argument 1 the project goes and its assets stay.
  EXPECT_EQ(l.lib.result("deleteProject", Json::array({p})), (Json{{"name", "P"}, {"ok", true}}));
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM projects"), 0);
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM asset_projects"), 0);
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM assets WHERE missing=0"), 8);
  EXPECT_EQ(l.lib.result("removeSource", Json::array({l.other})), (Json{{"name", "other"}, {"ok", true}}));
  EXPECT_EQ(l.undo_count(), 2);

  EXPECT_EQ(l.lib.result("undoRemoval", Json::array()), (Json{{"label", "other"}}));
  EXPECT_EQ(l.state_of("other.png"), 0);
  // The project is still gone after the first undo, which proves that one call takes back one
  // removal, and the newest at that.
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM projects"), 0);
  EXPECT_EQ(l.lib.result("undoRemoval", Json::array()), (Json{{"label", "P"}}));
  // The project returns under its old id, so whatever stored that id fits again.
  EXPECT_EQ(Json(l.lib.rows("SELECT id,name FROM projects")), Json::array({{{"id", p}, {"name", "P"}}}));
  EXPECT_EQ(Json(l.lib.rows("SELECT asset_id FROM asset_projects WHERE project_id=? ORDER BY 1", {p})),
            Json::array({{{"asset_id", a}}, {{"asset_id", b}}}));
  EXPECT_TRUE(l.lib.result("undoRemoval", Json::array()).is_null());
  EXPECT_EQ(l.undo_count(), 0);
}

TEST(RemovalUndo, DeleteProjectTakesItsSourcesOnlyWithTheBooleanTrue) {
  RemovalLibrary l;
  const Json p = l.lib.result("createProject", Json::array({"P"}));
  const int64_t member = l.ids["other.png"];
  // The project is tied to media in two ways: other.png is a linked member, while the whole media
  // source belongs to it through project_id. Only the second kind may be hidden along with the
  // project.
  l.lib.result("addToProject", Json::array({{member}, p}));
  l.lib.exec("UPDATE sources SET project_id=? WHERE id=?", {p, l.media});
  // A number, a text and null do not count as true, so each round acts as if the flag were left
  // out. The undo at the end of a round gives the next one a project to delete.
  for (const Json& flag : {Json(1), Json("true"), Json(nullptr)}) {
    EXPECT_EQ(l.lib.result("deleteProject", Json::array({p, flag})), (Json{{"name", "P"}, {"ok", true}})) << flag;
    EXPECT_EQ(l.lib.count("SELECT count(*) FROM assets WHERE missing=0"), 8) << flag;
    EXPECT_EQ(l.lib.result("undoRemoval", Json::array()), (Json{{"label", "P"}})) << flag;
  }
  // Values other than the defaults, so that the reset after the undo can be seen.
  l.lib.exec("UPDATE projects SET sort_order=4,pinned=1,cover_asset_id=? WHERE id=?", {member, p});
  const Json project = l.lib.rows("SELECT * FROM projects WHERE id=?", {p}).at(0);
  // Pins the number of columns. The record holds the entire row, so a new column changes its
  // contents and the undo has to be looked at again.
  EXPECT_EQ(project.size(), 7u);
  EXPECT_EQ(l.lib.result("deleteProject", Json::array({p, true})), (Json{{"name", "P"}, {"ok", true}}));
  // The seven media assets are hidden, which also shows that the source still belongs to the
  // project after three rounds of deleting and undoing. The linked member comes from another
  // source and stays.
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM assets WHERE missing=3"), 7);
  EXPECT_EQ(l.state_of("other.png"), 0);
  Json hidden = Json::array();
  for (const Json& row : l.lib.rows("SELECT id FROM assets WHERE source_id=? ORDER BY id", {l.media}))
    hidden.push_back(row["id"]);
  // Members hold the links to restore, project the full row as it was before the deletion, and
  // sources those to unflag.
  const Json data = {{"assets", hidden},
                     {"label", "P"},
                     {"members", {{{"asset_id", member}}}},
                     {"project", project},
                     {"sources", {l.media}}};
  EXPECT_EQ(l.records(), Json::array({{{"method", "deleteProject"}, {"data", to_compact(data)}}}));

  // The project comes back at the top level, unpinned, without cover or order.
  EXPECT_EQ(l.lib.result("undoRemoval", Json::array()), (Json{{"label", "P"}}));
  // Starts from the old row and changes three fields, so each other column has to return exactly
  // as it was.
  Json restored = project;
  restored["sort_order"] = 0;
  restored["pinned"] = 0;
  restored["cover_asset_id"] = nullptr;
  EXPECT_EQ(l.lib.rows("SELECT * FROM projects WHERE id=?", {p}).at(0), restored);
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM assets WHERE missing=0"), 8);
  EXPECT_EQ(l.lib.count("SELECT removing FROM sources WHERE id=" + std::to_string(l.media)), 0);
}

TEST(RemovalUndo, AProjectWhoseNameWasTakenComesBackUnderAFreeNameAndIdsAreNeverReused) {
  RemovalLibrary l;
  const Json old_id = l.lib.result("createProject", Json::array({"P"}));
  l.lib.result("addToProject", Json::array({{l.ids["square.png"]}, old_id}));
  l.lib.result("deleteProject", Json::array({old_id}));
  const Json again = l.lib.result("createProject", Json::array({"P"}));
  const Json taken = l.lib.result("createProject", Json::array({"P（恢复 1）"}));
  // The new P must not get the id of the deleted one, because the undo record still needs that id.
  EXPECT_GT(again, old_id);
  EXPECT_GT(taken, again);

  // P is taken again and so is the first numbered name, so the number goes up to 2. The label
  // reports the new name, while the id stays the old one.
  EXPECT_EQ(l.lib.result("undoRemoval", Json::array()), (Json{{"label", "P（恢复 2）"}}));
  EXPECT_EQ(l.lib.rows("SELECT name FROM projects WHERE id=?", {old_id}).at(0)["name"], "P（恢复 2）");
  EXPECT_EQ(Json(l.lib.rows("SELECT asset_id FROM asset_projects WHERE project_id=?", {old_id})),
            Json::array({{{"asset_id", l.ids["square.png"]}}}));

  // A project deleted last is still not the next project's id.
  l.lib.result("deleteProject", Json::array({taken}));
  // The project just deleted had the highest id. Taking the highest remaining id plus one would
  // hand it out again: after ids 1, 2 and 3, Q must get at least 4.
  EXPECT_GT(l.lib.result("createProject", Json::array({"Q"})), taken);
}

TEST(RemovalUndo, FailuresLeaveTheLibraryAndTheRecordAsTheyWere) {
  RemovalLibrary l;
  EXPECT_EQ(l.lib.error("deleteProject", Json::array({999})), "找不到项目");
  EXPECT_EQ(l.lib.error("deleteProject", Json::array()), "找不到项目");
  // A missing row is said as the thing that is missing, never in the database's words.
  EXPECT_EQ(l.lib.error("removeSource", Json::array({999})), "来源 999 不存在");
  // An id given as text is not converted but read as 0, hence the 0 in the message although the
  // source exists.
  EXPECT_EQ(l.lib.error("removeSource", Json::array({std::to_string(l.media)})), "来源 0 不存在");
  EXPECT_EQ(l.undo_count(), 0);

  // Builds two records, the older for the project with its media source and the newer for the
  // other source. The newer one is damaged first, because the undo reaches it first.
  const Json p = l.lib.result("createProject", Json::array({"P"}));
  l.lib.exec("UPDATE sources SET project_id=? WHERE id=?", {p, l.media});
  l.lib.result("deleteProject", Json::array({p, true}));
  l.lib.result("removeSource", Json::array({l.other}));
  const Json states = l.states();
  const Json records = l.records();

  struct Case {
    const char* what;
    // The repair puts the saved text back through its parameter, so each case starts from an
    // intact record.
    std::string damage, repair, error;
  };
  const Case cases[] = {
      {"record data that is no JSON", "UPDATE native_undo SET data='{' WHERE method='removeSource'",
       "UPDATE native_undo SET data=? WHERE method='removeSource'", "parse error"},
      {"record data that is not text", "UPDATE native_undo SET data=NULL WHERE method='removeSource'",
       "UPDATE native_undo SET data=? WHERE method='removeSource'", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    l.lib.exec(c.damage);
    EXPECT_NE(l.lib.error("undoRemoval", Json::array()).find(c.error), std::string::npos);
    l.lib.exec(c.repair, {records[1]["data"]});
    // Also proves that the failed undo kept its record: had the row been deleted, the repair would
    // have matched nothing and the lists would differ.
    EXPECT_EQ(l.records(), records);
    EXPECT_EQ(l.states(), states);
  }
  // The project's id was given to a project by hand meanwhile.
  EXPECT_EQ(l.lib.result("undoRemoval", Json::array()), (Json{{"label", "other"}}));
  // Occupies the id that the remaining record wants to restore. Unlike a taken name, a taken id
  // has no substitute, because the stored links refer to it.
  l.lib.exec("INSERT INTO projects(id,name) VALUES(?,'squatter')", {p});
  EXPECT_EQ(l.lib.error("undoRemoval", Json::array()), "UNIQUE constraint failed: projects.id");
  EXPECT_EQ(l.undo_count(), 1);
  // The media assets are still hidden and the record is still there, so the failed insert left no
  // half-finished undo behind.
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM assets WHERE missing=3"), 7);
}

}  // namespace
}  // namespace tovi::test
