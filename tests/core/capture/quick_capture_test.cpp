// The quick-capture panel's settings and entries through a real tovi-core:
// the settings rule, typed captures with their workspace notes, listing,
// filing, deleting and dropping files and folders into the collected area.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shared/platform_desktop.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// Sends the capture methods to a running core and checks replies together with the database rows
// and files they leave behind. The panel's settings are the shared state: they lie as one JSON
// text in the settings table, and a capture takes its project, tag and note from them. Typed text
// becomes an entry with a linked workspace note, while a dropped file becomes an asset, copied
// into the collected folder unless it already lies there. Filing an entry later carries over to
// that note or asset. The settings below are what a library without stored panel text reports.
const Json kDefaults = Json::parse(R"({"blur":false,"display":"notch","dropCollect":true,"enabled":false,
  "filenames":false,"hideShots":true,"hover":true,"hoverDelay":200,"note":"","opacity":100,"pill":false,
  "pinned":false,"postOrganize":true,"project":0,"radius":26,"regionHotkey":true,"shortcut":"cmd-alt-shift-space",
  "tag":"","tools":["region","window","screen","record","memo","link","paste","choose"]})");

// Works on its own copy of the base and replaces whole top-level values, so a list such as "tools"
// is exchanged, not merged.
Json with(Json base, const Json& changes) {
  for (const auto& [key, value] : changes.items()) base[key] = value;
  return base;
}

// A speech job that has just started (too young for the stale-job check).
void start_speech_job_row(LibraryService& t) {
  // An update, not an insert: it relies on the job row that is already in a new library.
  t.exec("UPDATE tovi_speech_job SET kind='index',started=?", {now_ms()});
}

// The library is declared after the directory it lives in, so it is built later and destroyed
// first, before the directory goes away.
struct CaptureTest : ::testing::Test {
  TempDir dir;
  LibraryService t{dir.path() / "lib"};

  // Writes the text directly and so passes by the rules of captureConfig, which lets tests store
  // broken or wrongly typed settings. The running core picks the new text up at its next call.
  void store_panel(const std::string& text) {
    t.exec("INSERT OR REPLACE INTO settings VALUES('capturePanel',?)", {text});
  }
  Json panel() { return t.result("captureState", Json::array())["cfg"]; }
  // Sorted by id, so the first row is the oldest entry.
  std::vector<Json> entries() {
    return t.rows("SELECT id,name,kind,file,asset,body,project,tag,note FROM tovi_capture ORDER BY id");
  }
};

TEST_F(CaptureTest, StoredPanelTextReadsThroughTheDefaults) {
  EXPECT_EQ(panel(), kDefaults);
  // Reading the settings only fills in the defaults for the reply; it does not store them.
  EXPECT_EQ(t.count("SELECT count(*) FROM settings WHERE key='capturePanel'"), 0);
  // An unknown key is dropped, and text that is no object or does not parse gives the plain
  // defaults. A known key keeps its stored value even with another type, so the text "40" and the
  // null come back unchanged.
  const struct {
    const char* stored;
    Json expected;
  } cases[] = {
      {R"({"opacity": 40, "color": "red"})", with(kDefaults, {{"opacity", 40}})},
      {"[1,2,3]", kDefaults},
      {"12", kDefaults},
      {"{broken", kDefaults},
      {R"({"opacity":"40","tools":null})", with(kDefaults, {{"opacity", "40"}, {"tools", nullptr}})},
  };
  for (const auto& c : cases) {
    store_panel(c.stored);
    EXPECT_EQ(panel(), c.expected) << c.stored;
  }
}

TEST_F(CaptureTest, ConfigTakesOnlyKnownKeysOfTheKeptType) {
  store_panel(R"({"opacity":"40"})");
  // 50 is a number and the stored value a string: skipped, yet stored.
  EXPECT_EQ(t.result("captureConfig", Json::array({{{"opacity", 50}}}))["opacity"], "40");
  // The type is compared with the stored value, not with the default: the default is the number
  // 100, but text is stored here, so the text "50" is taken.
  EXPECT_EQ(t.result("captureConfig", Json::array({{{"opacity", "50"}}}))["opacity"], "50");

  // Keys are judged one by one: the unknown "color" is dropped while the others in the same call
  // are taken. The braces around "memo" make a list of one.
  const Json changed = t.result(
      "captureConfig", Json::array({{{"enabled", true}, {"tools", {"memo"}}, {"project", 7}, {"color", "red"}}}));
  const Json expected = with(kDefaults, {{"opacity", "50"}, {"enabled", true}, {"tools", {"memo"}}, {"project", 7}});
  EXPECT_EQ(changed, expected);
  // Text for a boolean, null for a number and an object for a boolean are skipped, and so are
  // arguments that are no object. The reply is then the unchanged settings, not an error.
  for (const char* refused : {R"({"enabled":"yes"})", R"({"project":null})", R"({"hover":{"a":1}})", "[1]", "7"}) {
    EXPECT_EQ(t.result("captureConfig", Json::array({Json::parse(refused)})), expected) << refused;
  }
  // What is stored is the full set of settings, not just the keys that were changed.
  EXPECT_EQ(Json::parse(t.rows("SELECT value FROM settings WHERE key='capturePanel'")[0]["value"].get<std::string>()),
            expected);
}

TEST_F(CaptureTest, FirstConfigWithoutChangesStoresTheDefaults) {
  // Unlike reading the state, this call writes the settings even when it is given nothing to
  // change.
  EXPECT_EQ(t.result("captureConfig", Json::array()), kDefaults);
  EXPECT_EQ(t.count("SELECT count(*) FROM settings WHERE key='capturePanel'"), 1);
}

TEST_F(CaptureTest, TypedTextsBecomeEntriesWithWorkspaceNotes) {
  const std::string hundred(100, 'x');
  std::string wide;
  for (int i = 0; i < 90; ++i) wide += "字";
  // Blanks and the line break around the text are trimmed, and both name and body hold the trimmed
  // form.
  EXPECT_EQ(t.result("captureText", Json::array({"  https://example.com/a \n"})), true);
  EXPECT_EQ(t.result("captureText", Json::array({"HTTPS://EXAMPLE.COM"})), true);
  EXPECT_EQ(t.result("captureText", Json::array({"http://a"})), true);
  EXPECT_EQ(t.result("captureText", Json::array({hundred})), true);
  EXPECT_EQ(t.result("captureText", Json::array({wide})), true);
  std::string wide80;
  for (int i = 0; i < 80; ++i) wide80 += "字";
  // Name, kind and body of each entry. The name is cut to 80 characters, not bytes: 90 wide
  // characters become 80, which are 240 bytes, while the body keeps all 90.
  const std::vector<std::vector<std::string>> expected = {
      {"https://example.com/a", "link", "https://example.com/a"},
      {"HTTPS://EXAMPLE.COM", "text", "HTTPS://EXAMPLE.COM"},
      {"http://a", "link", "http://a"},
      {std::string(80, 'x'), "text", hundred},
      {wide80, "text", wide},
  };
  const auto rows = entries();
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["name"], expected[i][0]);
    EXPECT_EQ(rows[i]["kind"], expected[i][1]);
    EXPECT_EQ(rows[i]["body"], expected[i][2]);
    EXPECT_TRUE(rows[i]["file"].is_null() && rows[i]["asset"].is_null());
  }
  // The joins keep an entry only if its linked note has the same body and the shortened name as
  // title, so 5 means that all entries have a matching note.
  EXPECT_EQ(t.count("SELECT count(*) FROM tovi_capture c JOIN tovi_capture_note l ON l.entry=c.id "
                    "JOIN workspace_notes n ON n.id=l.note_id AND n.body=c.body AND n.title=c.name"),
            5);
  // A blank text is refused even if it consists of ideographic spaces, and a value that is not
  // text gets the same answer.
  for (const Json& blank : {Json(""), Json(" \t\u3000 "), Json(nullptr), Json(5)}) {
    EXPECT_EQ(t.error("captureText", Json::array({blank})), "没有可收藏的内容") << blank;
  }
}

TEST_F(CaptureTest, TypedTextTakesThePanelsProjectTagAndNote) {
  store_panel(R"({"project":5,"tag":"inbox","note":"later"})");
  t.result("captureText", Json::array({"idea"}));
  EXPECT_EQ(entries()[0]["project"], 5);
  EXPECT_EQ(entries()[0]["tag"], "inbox");
  EXPECT_EQ(entries()[0]["note"], "later");
  // The panel's project is written to the workspace note as well as to the entry.
  EXPECT_EQ(t.count("SELECT project_id FROM workspace_notes"), 5);
  // A typed entry has no asset, so the tag stays a text on the entry and is linked to nothing.
  EXPECT_EQ(t.count("SELECT count(*) FROM asset_tags"), 0);
  // Only a positive whole number counts as a project. Zero, a negative number, a fraction and a
  // number given as text all leave the column null.
  for (const char* project : {"0", "-3", "3.5", "\"7\""}) {
    store_panel(std::string(R"({"project":)") + project + "}");
    t.result("captureText", Json::array({std::string("p") + project}));
    EXPECT_TRUE(t.rows("SELECT project FROM tovi_capture ORDER BY id DESC LIMIT 1")[0]["project"].is_null()) << project;
  }
}

TEST_F(CaptureTest, ListSearchesAcrossNameTagNoteAndBody) {
  store_panel(R"({"tag":"Zeta"})");
  t.result("captureText", Json::array({"alpha"}));
  // Resets the panel so that only the first entry carries the tag that is searched for below.
  store_panel("{}");
  for (int i = 0; i < 64; ++i) t.result("captureText", Json::array({"entry " + std::to_string(i)}));
  const Json all = t.result("captureList", Json::array({""}));
  // There are 1 + 64 = 65 entries, but a list stops at 60, newest first. It therefore starts with
  // "entry 63", whose id is 65.
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all[0]["name"], "entry 63");
  // Columns that are null in the table come back as 0 or as an empty text.
  EXPECT_EQ(all[0], (Json{{"asset", 0},
                          {"body", "entry 63"},
                          {"file", ""},
                          {"id", 65},
                          {"kind", "text"},
                          {"name", "entry 63"},
                          {"note", ""},
                          {"project", 0},
                          {"tag", ""}}));
  // "a" ends the name, "z" begins the tag: the joined text holds "a z".
  const Json seam = t.result("captureList", Json::array({"A Z"}));
  // This entry is the oldest and not among the 60 listed above, so the search covers all entries
  // and the limit applies to what it finds. Case is ignored.
  ASSERT_EQ(seam.size(), 1u);
  EXPECT_EQ(seam[0]["name"], "alpha");
  EXPECT_EQ(t.result("captureList", Json::array({"nothing like it"})), Json::array());
}

TEST_F(CaptureTest, DeleteTakesTheLinkAndTheReusedIdGetsItsOwnNote) {
  t.result("captureText", Json::array({"first"}));
  EXPECT_EQ(t.result("captureDelete", Json::array({1})), true);
  EXPECT_EQ(t.count("SELECT count(*) FROM tovi_capture_note"), 0);
  // Deleting takes the entry and its link; the workspace note with the text stays.
  EXPECT_EQ(t.count("SELECT count(*) FROM workspace_notes WHERE body='first'"), 1);
  // Deleting an id that does not exist also succeeds.
  EXPECT_EQ(t.result("captureDelete", Json::array({42})), true);

  // A link an older library left behind under the id the next entry gets.
  t.exec("INSERT INTO tovi_capture_note VALUES(1, 999)");
  // The table is empty after the deletion, so the new entry gets id 1 again and meets the leftover
  // link.
  EXPECT_EQ(t.result("captureText", Json::array({"second"})), true);
  // Exactly one link may remain, and it must lead to the new note, not to 999.
  EXPECT_EQ(t.rows("SELECT entry,n.body FROM tovi_capture_note l JOIN workspace_notes n ON n.id=l.note_id"),
            (std::vector<Json>{{{"entry", 1}, {"body", "second"}}}));
  EXPECT_EQ(t.result("captureEntry", Json::array({1})), (Json{{"body", "second"}, {"file", ""}}));
  EXPECT_FALSE(t.error("captureEntry", Json::array({7})).empty());
}

TEST_F(CaptureTest, OrganizeFilesATypedEntryAndItsNoteOnly) {
  t.result("captureText", Json::array({"to file"}));
  EXPECT_EQ(t.result("captureOrganize", Json::array({1, {{"project", 3}, {"tag", "t"}, {"note", "n"}}})), true);
  EXPECT_EQ(entries()[0]["project"], 3);
  EXPECT_EQ(entries()[0]["tag"], "t");
  EXPECT_EQ(entries()[0]["note"], "n");
  // Filing the entry moves its workspace note to the same project.
  EXPECT_EQ(t.count("SELECT project_id FROM workspace_notes"), 3);
  // The tag is kept on the entry alone; without an asset no row is made in the table of tags.
  EXPECT_EQ(t.count("SELECT count(*) FROM tags"), 0);
  EXPECT_FALSE(t.error("captureOrganize", Json::array({9, {{"project", 3}}})).empty());
}

TEST_F(CaptureTest, ShowStartStopAndUnknownNames) {
  // Stopping works without system capture and answers false. The other arguments below, even
  // unknown ones, get the error about missing support.
  EXPECT_EQ(t.result("captureShow", Json::array({"stop"})), false);
  for (const Json& args :
       {Json::array({"show"}), Json::array({"memo"}), Json::array({true}), Json::array(), Json::array({"whatever"})}) {
    EXPECT_EQ(t.error("captureShow", args), "当前安装不支持系统采集") << args;
  }
  // The panel is switched off by default, so starting does nothing and gives no error. Only after
  // it is enabled does the missing support show.
  EXPECT_TRUE(t.result("captureStart", Json::array()).is_null());
  t.result("captureConfig", Json::array({{{"enabled", true}}}));
  EXPECT_EQ(t.error("captureStart", Json::array()), "当前安装不支持系统采集");
  // An unknown name that begins with "capture" is answered by the panel with its own error, and so
  // is the bare word.
  EXPECT_EQ(t.error("captureSomething", Json::array()), "未知操作盘指令");
  EXPECT_EQ(t.error("capture", Json::array()), "未知操作盘指令");

  // Without a running job the cancel mark stays 0. Once the row looks like a started job, the same
  // call sets it to 1.
  EXPECT_TRUE(t.result("captureStop", Json::array()).is_null());
  EXPECT_EQ(t.count("SELECT cancel FROM tovi_speech_job"), 0);
  start_speech_job_row(t);
  t.result("captureStop", Json::array());
  EXPECT_EQ(t.count("SELECT cancel FROM tovi_speech_job"), 1);
}

TEST(CaptureStop, ShutdownAsksARunningSpeechJobToStop) {
  TempDir dir;
  {
    LibraryService t(dir.path());
    start_speech_job_row(t);
    // The process must have ended before the row is read. The count still works then, because it
    // does not go through the core.
    EXPECT_EQ(t.core.finish().exit_code, 0);
    EXPECT_EQ(t.count("SELECT cancel FROM tovi_speech_job"), 1);
  }
}

// --- dropped files -------------------------------------------------------

struct CaptureImportTest : CaptureTest {
  fs::path library() { return dir.path() / "lib"; }
  // Resolves links, because entries store the resolved path and the temporary directory may lie
  // behind a link. The folder must exist when this is called.
  fs::path collected() { return fs::canonical(library() / "collected"); }
  // Leaves the second argument out unless it was given, so the default case is tested as a call
  // with one argument.
  Json import(const Json& paths, const Json& keep = nullptr) {
    return t.result("captureImport", keep.is_null() ? Json::array({paths}) : Json::array({paths, keep}));
  }
};

TEST_F(CaptureImportTest, FolderWalkPassesOverHiddenAndDeepEntries) {
  const fs::path drop = dir.path() / "drop";
  ASSERT_TRUE(make_png(drop / "top.png"));
  ASSERT_TRUE(make_png(drop / ".cache" / "hidden.png"));
  fs::path deep = drop;
  // The path grows by one folder each round. "level15.png" lies inside the 14th folder below the
  // drop and "level20.png" inside the 19th; the first is taken and the second is not.
  for (int level = 1; level < 20; ++level) {
    deep /= "d" + std::to_string(level);
    if (level == 14) {
      ASSERT_TRUE(make_png(deep / "level15.png", "blue"));
    }
  }
  ASSERT_TRUE(make_png(deep / "level20.png"));
  write_file(drop / "notes.txt", "not media");

  const Json ids = import(Json::array({drop.string()}));
  ASSERT_EQ(ids.size(), 2u) << ids;
  std::vector<std::string> names;
  for (const Json& e : entries()) {
    names.push_back(e["name"].get<std::string>());
    const fs::path file = e["file"].get<std::string>();
    // A copy lies in its own folder directly below the collected one, and that folder's name has
    // 24 characters.
    EXPECT_EQ(file.parent_path().parent_path(), collected());
    EXPECT_EQ(file.parent_path().filename().string().size(), 24u);
    EXPECT_EQ(e["kind"], "image");
  }
  // The order in which a folder is walked is not part of the promise, so the names are sorted
  // first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"level15.png", "top.png"}));
  // The dropped file is copied, not moved.
  EXPECT_TRUE(fs::exists(drop / "top.png"));

  // A file that is no media, an empty list and an argument that is no list all give an empty
  // result. A path that does not exist is an error.
  EXPECT_EQ(import(Json::array({(drop / "notes.txt").string()})), Json::array());
  EXPECT_EQ(import(Json::array()), Json::array());
  EXPECT_EQ(t.result("captureImport", Json::array({"not a list"})), Json::array());
  EXPECT_FALSE(t.error("captureImport", Json::array({Json::array({(drop / "gone.png").string()})})).empty());
}

TEST_F(CaptureImportTest, CollectedFilesAreIndexedInPlace) {
  const fs::path inside = library() / "collected" / "mine" / "kept.png";
  ASSERT_TRUE(make_png(inside));
  // The collected folder itself is refused, though a file inside it can be imported, as the next
  // step shows.
  EXPECT_EQ(t.error("captureImport", Json::array({Json::array({(library() / "collected").string()})})),
            "此目录已经是操作盘的收集目录");
  const Json ids = import(Json::array({inside.string()}));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(entries()[0]["file"], fs::canonical(inside).string());
  // The folder "mine" is still the only one, so no copy was made for the file.
  EXPECT_EQ(names_in(library() / "collected"), (std::vector<std::string>{"mine"}));

  // Kept in place, a whole collected folder is taken; a file elsewhere is refused.
  ASSERT_TRUE(make_png(library() / "collected" / "mine" / "second.png", "blue"));
  // Both files are returned, including the one that was indexed before.
  EXPECT_EQ(import(Json::array({(library() / "collected" / "mine").string()}), true).size(), 2u);
  ASSERT_TRUE(make_png(dir.path() / "outside.png"));
  // With the second argument set nothing is copied, so a file outside the collected folder has no
  // place to go and is refused.
  EXPECT_EQ(t.error("captureImport", Json::array({Json::array({(dir.path() / "outside.png").string()}), true})),
            "输入不在操作盘工作目录");
}

TEST_F(CaptureImportTest, DroppingTheFolderThatHoldsTheLibraryTakesOnlyOutsideFiles) {
  // Three files lie below the dropped folder: one outside the library, one directly inside it and
  // one in its collected area. Only the first may be taken, so the walk must pass over the library
  // it meets on the way.
  ASSERT_TRUE(make_png(dir.path() / "holiday.png"));
  ASSERT_TRUE(make_png(library() / "stray.png", "green"));
  ASSERT_TRUE(make_png(library() / "collected" / "old" / "earlier.png", "blue"));
  const Json ids = import(Json::array({dir.path().string()}));
  ASSERT_EQ(ids.size(), 1u) << ids;
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0]["name"], "holiday.png");
  // Once more: the fresh copy in the collected area is not taken again.
  EXPECT_EQ(import(Json::array({dir.path().string()})).size(), 1u);
  EXPECT_EQ(t.count("SELECT count(*) FROM tovi_capture WHERE name<>'holiday.png'"), 0);
}

TEST_F(CaptureImportTest, PanelFilingAndOrganizeOfImportedEntries) {
  store_panel(R"({"project":0,"tag":"drop","note":"from panel"})");
  const fs::path inside = library() / "collected" / "a" / "pic.png";
  ASSERT_TRUE(make_png(inside));
  // The import returns asset ids, not entry ids; filing below uses the entry's id, 1.
  const int64_t asset = import(Json::array({inside.string()}))[0].get<int64_t>();
  EXPECT_EQ(t.rows("SELECT note FROM assets WHERE id=?", {asset})[0]["note"], "from panel");
  // An imported file has an asset, so here the panel's tag becomes a real tag linked to it, unlike
  // with typed text.
  EXPECT_EQ(t.count("SELECT count(*) FROM asset_tags JOIN tags ON tags.id=tag_id WHERE name='drop'"), 1);

  // A note the asset already has stays when the panel's default comes again.
  t.exec("UPDATE assets SET note='mine' WHERE id=?", {asset});
  // Importing the same file again returns the asset it already has.
  EXPECT_EQ(import(Json::array({inside.string()}))[0], asset);
  EXPECT_EQ(t.rows("SELECT note FROM assets WHERE id=?", {asset})[0]["note"], "mine");

  t.exec("INSERT INTO projects(id,name) VALUES(4,'Trip')");
  // Names no note, so both notes must stay, and names a tag that exists, so it is used again and
  // not added twice.
  EXPECT_EQ(t.result("captureOrganize", Json::array({1, {{"project", 4}, {"tag", "drop"}}})), true);
  EXPECT_EQ(t.count("SELECT project_id FROM asset_projects WHERE asset_id=" + std::to_string(asset)), 4);
  EXPECT_EQ(t.count("SELECT count(*) FROM tags WHERE name='drop'"), 1);
  EXPECT_EQ(t.rows("SELECT note FROM assets WHERE id=?", {asset})[0]["note"], "mine");
  // The entry keeps its own note, which by now differs from the asset's.
  EXPECT_EQ(entries()[0]["note"], "from panel");
  // An empty note that is given clears the note on both the entry and the asset, whereas leaving
  // the key out keeps them.
  t.result("captureOrganize", Json::array({1, {{"note", ""}}}));
  EXPECT_EQ(t.rows("SELECT note FROM assets WHERE id=?", {asset})[0]["note"], "");
  EXPECT_EQ(entries()[0]["note"], "");
  // Filing only adds: the project link stays.
  EXPECT_EQ(t.count("SELECT count(*) FROM asset_projects WHERE asset_id=" + std::to_string(asset)), 1);
}

}  // namespace
}  // namespace tovi::test
