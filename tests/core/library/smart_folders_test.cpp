// Smart folders and workspace notes through the real service: the rows each
// save leaves, the upsert keeping creation time and order, the list order,
// the note search (also for a note saved with a title only) and the refusals.
#include <gtest/gtest.h>

#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

const char* const kFolderRow = "SELECT name,icon,query_json,pinned FROM smart_folders WHERE id=?";

TEST(SmartFolders, EachSaveLeavesItsRow) {
  TempDir dir;
  LibraryService lib(dir / "data");
  struct Case {
    Json folder;
    Json row;  // name, icon, query_json, pinned of the saved folder
  };
  // The name is trimmed outside only, and a missing, empty or non-text icon becomes "filter".
  // Without query_json the query is stored as compact JSON, so no query at all gives "null" and
  // the text query gives a quoted string. A query_json of 5 is not text and is passed over for the
  // query. Only the number 1 is shown to pin a folder; true leaves it at 0.
  const Case cases[] = {
      {{{"name", " \u3000红色 海报\t"}, {"query", {{"kind", "image"}, {"q", "红"}}}},
       {{"name", "红色 海报"}, {"icon", "filter"}, {"query_json", "{\"kind\":\"image\",\"q\":\"红\"}"}, {"pinned", 0}}},
      // query_json wins over query and is kept byte for byte, JSON or not.
      {{{"name", "b"}, {"query_json", "{ \"kind\" : 1 }"}, {"query", {{"x", 1}}}, {"icon", "star"}, {"pinned", 1}},
       {{"name", "b"}, {"icon", "star"}, {"query_json", "{ \"kind\" : 1 }"}, {"pinned", 1}}},
      {{{"name", "c"}, {"icon", ""}, {"pinned", true}},
       {{"name", "c"}, {"icon", "filter"}, {"query_json", "null"}, {"pinned", 0}}},
      {{{"name", "d"}, {"query_json", 5}, {"query", "text"}, {"icon", 3}},
       {{"name", "d"}, {"icon", "filter"}, {"query_json", "\"text\""}, {"pinned", 0}}},
  };
  for (const Case& c : cases) {
    const Json answer = lib.result("smartFolderSave", Json::array({c.folder}));
    ASSERT_EQ(answer["ok"], true) << c.folder;
    ASSERT_TRUE(answer["id"].is_number_integer()) << answer;
    // The row is looked up by the answered id, so an answer naming another folder fails here too.
    const auto rows = lib.rows(kFolderRow, {answer["id"]});
    ASSERT_EQ(rows.size(), 1u) << c.folder;
    EXPECT_EQ(rows[0], c.row) << c.folder;
  }

  // An id that names no folder yet is taken as given.
  const Json given = lib.result("smartFolderSave", Json::array({{{"id", 40}, {"name", "e"}}}));
  EXPECT_EQ(given, (Json{{"ok", true}, {"id", 40}}));
  EXPECT_EQ(lib.rows(kFolderRow, {40}).size(), 1u);
}

TEST(SmartFolders, SavingAgainRenamesAndKeepsCreationAndOrder) {
  TempDir dir;
  LibraryService lib(dir / "data");
  const Json id = lib.result("smartFolderSave", Json::array({{{"name", "old"}, {"query", {{"a", 1}}}}}))["id"];
  // Creation and update time go back to 5 and the order to 3, values a fresh save would not
  // produce by itself. What the second save keeps and what it renews can then be told apart.
  lib.exec("UPDATE smart_folders SET created_at=5, updated_at=5, sort_order=3 WHERE id=?", {id});
  // This save carries no query, and the row below expects "null" instead of the old {"a":1}.
  // Saving again replaces the query, so a caller that only renames must send it along.
  const Json again = lib.result("smartFolderSave", Json::array({{{"id", id}, {"name", "new"}, {"icon", "star"}}}));
  EXPECT_EQ(again, (Json{{"ok", true}, {"id", id}}));
  // There is no WHERE, so a save that inserted a second folder instead of updating would show in
  // the row count.
  const auto rows = lib.rows("SELECT name,icon,query_json,created_at,sort_order,updated_at>5 fresh FROM smart_folders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Json{{"name", "new"},
                           {"icon", "star"},
                           {"query_json", "null"},
                           {"created_at", 5},
                           {"sort_order", 3},
                           {"fresh", 1}}));
}

TEST(SmartFolders, RefusalsWriteNothing) {
  TempDir dir;
  LibraryService lib(dir / "data");
  // The last case needs this folder in place to collide with.
  lib.result("smartFolderSave", Json::array({{{"name", "taken"}}}));
  struct Case {
    Json args;
    std::string error;
  };
  // A blank name, a name of the wrong kind, an argument that is no object and no argument at all
  // get the same refusal. " taken " is trimmed before it is stored, so it meets the existing name,
  // and the caller receives SQLite's own constraint message.
  const Case cases[] = {
      {Json::array({{{"name", ""}}}), "智能文件夹名称不能为空"},
      {Json::array({{{"name", " \u3000\n"}}}), "智能文件夹名称不能为空"},
      {Json::array({{{"name", 7}}}), "智能文件夹名称不能为空"},
      {Json::array({"not an object"}), "智能文件夹名称不能为空"},
      {Json::array(), "智能文件夹名称不能为空"},
      {Json::array({{{"name", " taken "}}}), "UNIQUE constraint failed: smart_folders.name"},
  };
  for (const Case& c : cases) EXPECT_EQ(lib.error("smartFolderSave", c.args), c.error) << c.args;
  // Only the folder saved at the start is left, so none of the refused saves wrote a row.
  EXPECT_EQ(lib.count("SELECT count(*) FROM smart_folders"), 1);
}

TEST(SmartFolders, ListsPinnedFirstThenByOrderAndDeletes) {
  TempDir dir;
  LibraryService lib(dir / "data");
  // Pinned folders lead, then the lower sort_order, then the lower id. b and d are pinned with
  // order 5 and come as 2 before 4; of the rest c has order 1, and a and e share 2. The insert
  // leaves out the icon, so the "filter" expected below does not come from a save.
  lib.exec(
      "INSERT INTO smart_folders(id,name,query_json,pinned,sort_order,created_at,updated_at) VALUES"
      "(1,'a','{}',0,2,1,1),(2,'b','{}',1,5,1,1),(3,'c','{}',0,1,1,1),(4,'d','{}',1,5,1,1),(5,'e','{}',0,2,1,1)");
  auto names = [&] {
    std::vector<std::string> out;
    for (const Json& row : lib.result("smartFolderList", Json::array())) out.push_back(row["name"]);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "d", "c", "a", "e"}));
  // The whole object is compared, so the list must carry these six members and no others; the two
  // times are left out.
  const Json first = lib.result("smartFolderList", Json::array())[0];
  EXPECT_EQ(
      first,
      (Json{{"id", 2}, {"name", "b"}, {"icon", "filter"}, {"query_json", "{}"}, {"pinned", 1}, {"sort_order", 5}}));

  EXPECT_EQ(lib.result("smartFolderDelete", Json::array({4})), true);
  // An id that names no folder answers true as well, so the answer does not tell whether a row was
  // removed.
  EXPECT_EQ(lib.result("smartFolderDelete", Json::array({99})), true);
  EXPECT_EQ(lib.result("smartFolderDelete", Json::array({"3"})), true);  // bound as text, matched by SQLite
  // Folders 4 and 3 are gone, which also shows that the text "3" did delete its row.
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "a", "e"}));
}

TEST(WorkspaceNotes, TitleOnlyNoteIsFoundAndSearchFoldsAsciiCaseOnly) {
  TempDir dir;
  LibraryService lib(dir / "data");
  lib.exec("INSERT INTO projects(id,name) VALUES(7,'p')");
  // The arguments are id, title, body and project, and a null id makes a new note. The project is
  // created beforehand so that the note can belong to it.
  EXPECT_TRUE(lib.result("workspaceNoteSave", Json::array({nullptr, "  只有标题 ", nullptr, 7})).is_null());
  EXPECT_TRUE(lib.result("workspaceNoteSave", Json::array({nullptr, "Moodboard", "Neon CITY at night"})).is_null());
  // A body that is no text and a project that is no integer are stored as NULL; the save itself
  // still succeeds.
  EXPECT_TRUE(lib.result("workspaceNoteSave", Json::array({nullptr, "Ärger", 12, "x"})).is_null());
  lib.exec("UPDATE workspace_notes SET updated=id");  // a fixed order: newest is the highest id

  const auto rows = lib.rows("SELECT title,body,project_id FROM workspace_notes ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Json{{"title", "只有标题"}, {"body", nullptr}, {"project_id", 7}}));
  EXPECT_EQ(rows[1], (Json{{"title", "Moodboard"}, {"body", "Neon CITY at night"}, {"project_id", nullptr}}));
  EXPECT_EQ(rows[2], (Json{{"title", "Ärger"}, {"body", nullptr}, {"project_id", nullptr}}));

  // The titles are kept in the order of the answer, so each case checks the sorting along with the
  // matches.
  auto titles = [&](const Json& search) {
    std::vector<std::string> out;
    for (const Json& note : lib.result("workspaceNotes", Json::array({search}))) out.push_back(note["title"]);
    return out;
  };
  using Titles = std::vector<std::string>;
  // The first note has a NULL body, and in SQL joining text with NULL gives NULL, so the search
  // must treat that body as empty for "标题" to find it. "MOODBOARD NEON" runs from the end of the
  // title into the start of the body, which matches only if the two are joined by one space.
  const std::pair<Json, Titles> cases[] = {
      {"", Titles{"Ärger", "Moodboard", "只有标题"}},
      {Json(), Titles{"Ärger", "Moodboard", "只有标题"}},  // no text reads as the empty search
      {"标题", Titles{"只有标题"}},
      {"neon city", Titles{"Moodboard"}},
      {"MOODBOARD NEON", Titles{"Moodboard"}},  // title and body are searched as one text
      {"ärger", Titles{}},                      // non-ASCII letters keep their case
      {"Ä", Titles{"Ärger"}},
      {"nowhere", Titles{}},
  };
  for (const auto& [search, expected] : cases) EXPECT_EQ(titles(search), expected) << search;
  const Json note = lib.result("workspaceNotes", Json::array({"标题"}))[0];
  // The count catches a column added to or dropped from the answer, which reading single members
  // would not.
  EXPECT_EQ(note.size(), 5u);
  EXPECT_EQ(note["project_id"], 7);
}

TEST(WorkspaceNotes, UpdateKeepsTheProjectClearsAMissingBodyAndNeedsATitle) {
  TempDir dir;
  LibraryService lib(dir / "data");
  lib.exec("INSERT INTO projects(id,name) VALUES(3,'p')");
  lib.result("workspaceNoteSave", Json::array({nullptr, "t", "body", 3}));
  // Saving a note answers null and not its id, so the id has to be read from the table.
  const Json id = lib.rows("SELECT id FROM workspace_notes")[0]["id"];
  // The update time is set far back, so the fresh column below is 1 only if the next save renewed
  // it.
  lib.exec("UPDATE workspace_notes SET updated=1");

  // No project 99 exists, and the row must stay with project 3: an update does not move a note.
  // The body, however, is replaced, so null clears the text "body" that was there.
  EXPECT_TRUE(lib.result("workspaceNoteSave", Json::array({id, "t2", nullptr, 99})).is_null());
  const auto rows = lib.rows("SELECT title,body,project_id,updated>1 fresh FROM workspace_notes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Json{{"title", "t2"}, {"body", nullptr}, {"project_id", 3}, {"fresh", 1}}));

  // Each unusable title is tried as an update and as a new note, since both ways must refuse it:
  // empty, blank with U+3000, a number and null.
  for (const Json& title : {Json(""), Json(" \u3000 "), Json(5), Json()}) {
    EXPECT_EQ(lib.error("workspaceNoteSave", Json::array({id, title, "b"})), "请填写标题") << title;
    EXPECT_EQ(lib.error("workspaceNoteSave", Json::array({nullptr, title, "b"})), "请填写标题") << title;
  }
  // A single row still titled "t2" shows that the refused updates changed no title and the refused
  // new notes added no row.
  EXPECT_EQ(lib.rows("SELECT title FROM workspace_notes"), (std::vector<Json>{{{"title", "t2"}}}));
}

}  // namespace
}  // namespace tovi::test
