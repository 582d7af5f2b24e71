// Projects and tags through the real service: creating by name (trimmed,
// ids never reused), renaming (trimmed, never blank), moving in the tree
// (no self or cycle, also a cycle that came in from elsewhere) and the tag
// list.
#include <gtest/gtest.h>

#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

TEST(Projects, CreateTrimsTheNameAndFindsAnExistingProject) {
  TempDir dir;
  LibraryService lib(dir / "data");
  const Json id = lib.result("createProject", Json::array({"  \u3000Moodboard\t"}));
  ASSERT_TRUE(id.is_number_integer());
  EXPECT_EQ(lib.rows("SELECT name FROM projects WHERE id=?", {id})[0]["name"], "Moodboard");
  EXPECT_EQ(lib.result("createProject", Json::array({"Moodboard"})), id);
  for (const Json& blank : {Json(""), Json("  \u3000"), Json(7), Json()}) {
    EXPECT_EQ(lib.error("createProject", Json::array({blank})), "项目名称不能为空") << blank;
  }
  EXPECT_EQ(lib.error("createProject", Json::array()), "项目名称不能为空");
}

TEST(Projects, NewIdsStayAboveEveryIdStillReferenced) {
  TempDir dir;
  LibraryService lib(dir / "data");
  EXPECT_EQ(lib.result("createProject", Json::array({"one"})), 1);
  EXPECT_EQ(lib.result("createProject", Json::array({"two"})), 2);
  // A deleted project kept in a removal undo record, and a membership row
  // left behind by a deleted project, both hold their ids.
  lib.exec("INSERT INTO native_undo(method,data) VALUES('deleteProject','{\"project\":{\"id\":9}}')");
  EXPECT_EQ(lib.result("createProject", Json::array({"three"})), 10);
  lib.exec("INSERT INTO asset_projects(asset_id,project_id) VALUES(1,14)");
  EXPECT_EQ(lib.result("createProject", Json::array({"four"})), 15);
}

TEST(Projects, RenameTrimsRefusesBlankNamesAndKeepsNamesUnique) {
  TempDir dir;
  LibraryService lib(dir / "data");
  const Json a = lib.result("createProject", Json::array({"a"}));
  lib.result("createProject", Json::array({"b"}));

  EXPECT_TRUE(lib.result("renameProject", Json::array({a, "  新名字 "})).is_null());
  EXPECT_EQ(lib.rows("SELECT name FROM projects WHERE id=?", {a})[0]["name"], "新名字");

  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {Json::array({a, ""}), "项目名称不能为空"},
      {Json::array({a, " \u3000 "}), "项目名称不能为空"},
      {Json::array({a, 5}), "项目名称不能为空"},
      {Json::array({a}), "项目名称不能为空"},
      {Json::array({a, "b"}), "UNIQUE constraint failed: projects.name"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.error("renameProject", c.args), c.error) << c.args;
  // Every argument is bound, so a third one is a parameter-count failure.
  EXPECT_NE(lib.error("renameProject", Json::array({a, "c", "extra"})).find("参数数量"), std::string::npos);
  EXPECT_EQ(lib.rows("SELECT name FROM projects WHERE id=?", {a})[0]["name"], "新名字");
  // An unknown id changes nothing and is no error.
  EXPECT_TRUE(lib.result("renameProject", Json::array({999, "ghost"})).is_null());
  EXPECT_EQ(lib.count("SELECT count(*) FROM projects WHERE name='ghost'"), 0);
}

TEST(Projects, MoveRefusesSelfAndCyclesAndMakesTopLevelWithoutParent) {
  TempDir dir;
  LibraryService lib(dir / "data");
  for (const char* name : {"p1", "p2", "p3", "p4"}) lib.result("createProject", Json::array({name}));
  auto parent_of = [&](int id) { return lib.rows("SELECT parent_id FROM projects WHERE id=?", {id})[0]["parent_id"]; };

  EXPECT_EQ(lib.result("projectMove", Json::array({4, 3})), true);
  EXPECT_EQ(lib.result("projectMove", Json::array({3, 2})), true);
  EXPECT_EQ(parent_of(4), 3);

  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {Json::array({3, 3}), "不能将项目移动到自身下"},
      {Json::array({3, 4}), "不能形成循环嵌套"},
      {Json::array({2, 4}), "不能形成循环嵌套"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.error("projectMove", c.args), c.error) << c.args;
  EXPECT_EQ(parent_of(2), nullptr);

  // Anything but an integer parent (null, text, a fraction) makes the project top-level.
  for (const Json& parent : {Json(), Json("3"), Json(2.0)}) {
    lib.exec("UPDATE projects SET parent_id=3 WHERE id=4");
    EXPECT_EQ(lib.result("projectMove", Json::array({4, parent})), true) << parent;
    EXPECT_EQ(parent_of(4), nullptr) << parent;
  }
  EXPECT_EQ(lib.result("projectMove", Json::array({999, 1})), true);
  // The tree keeps its links: a parent that is no project is refused by the database.
  EXPECT_EQ(lib.error("projectMove", Json::array({4, 999})), "FOREIGN KEY constraint failed");
}

TEST(Projects, MoveUnderAChainThatLoopsEndsWithTheCycleError) {
  TempDir dir;
  LibraryService lib(dir / "data");
  for (const char* name : {"p1", "p2", "p3", "p4"}) lib.result("createProject", Json::array({name}));
  // 1 -> 2 -> 3 -> 1 as a library from elsewhere may hold it; 4 is outside.
  lib.exec("UPDATE projects SET parent_id=CASE id WHEN 1 THEN 2 WHEN 2 THEN 3 WHEN 3 THEN 1 END WHERE id<=3");
  EXPECT_EQ(lib.error("projectMove", Json::array({4, 1})), "不能形成循环嵌套");
  EXPECT_EQ(lib.rows("SELECT parent_id FROM projects WHERE id=4")[0]["parent_id"], nullptr);
  // The service is still answering.
  EXPECT_EQ(lib.result("version", Json::array()), "1.0.58");
}

TEST(Tags, AllTagsCountsEveryLinkWhateverTheAssetState) {
  TempDir dir;
  LibraryService lib(dir / "data");
  EXPECT_EQ(lib.result("allTags", Json::array()), Json::array());
  lib.exec(
      "INSERT INTO assets(id,path,name,kind,missing) VALUES(1,'/x/a.png','a.png','image',0),"
      "(2,'/x/b.png','b.png','image',2)");
  lib.exec("INSERT INTO tags(id,name) VALUES(1,'猫'),(2,'trash only'),(3,'unused')");
  lib.exec("INSERT INTO asset_tags(asset_id,tag_id) VALUES(1,1),(2,1),(2,2)");
  EXPECT_EQ(lib.result("allTags", Json::array()),
            Json::parse(R"([{"c":2,"name":"猫"},{"c":1,"name":"trash only"},{"c":0,"name":"unused"}])"));
}

}  // namespace
}  // namespace tovi::test
