// Project copies through the real service: the free copy name, the links
// carried over (only to assets that still have a row), the refusal of an
// unknown project and a failing copy that leaves nothing behind.
#include <gtest/gtest.h>

#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

std::vector<Json> links_of(LibraryService& lib, const Json& project) {
  return lib.rows("SELECT asset_id FROM asset_projects WHERE project_id=? ORDER BY asset_id", {project});
}

TEST(ProjectCopy, TakesTheNextFreeNameAndTheLinksOfExistingAssets) {
  TempDir dir;
  LibraryService lib(dir / "data");
  for (int id : {1, 2, 3}) {
    lib.exec("INSERT INTO assets(id,path,name,kind) VALUES(?,?,'a','image')", {id, "/nowhere/" + std::to_string(id)});
  }
  const Json scenery = lib.result("createProject", Json::array({"风景"}));
  lib.result("createProject", Json::array({"风景 副本"}));
  lib.result("createProject", Json::array({"风景 副本 2"}));
  lib.exec("UPDATE projects SET parent_id=(SELECT id FROM projects WHERE name='风景 副本'), pinned=1 WHERE id=?",
           {scenery});
  // Asset 77 has no row any more; asset 3 belongs to another project.
  lib.exec("INSERT INTO asset_projects(asset_id,project_id) VALUES(1,?),(2,?),(77,?),(3,2)",
           {scenery, scenery, scenery});

  const Json copy = lib.result("duplicateProject", Json::array({scenery}));
  ASSERT_TRUE(copy["id"].is_number_integer()) << copy;
  EXPECT_EQ(copy["name"], "风景 副本 3");
  EXPECT_EQ(copy.size(), 2u);
  const auto row = lib.rows("SELECT name,parent_id,pinned FROM projects WHERE id=?", {copy["id"]});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (Json{{"name", "风景 副本 3"}, {"parent_id", nullptr}, {"pinned", 0}}));
  EXPECT_EQ(links_of(lib, copy["id"]), (std::vector<Json>{{{"asset_id", 1}}, {{"asset_id", 2}}}));
  EXPECT_EQ(links_of(lib, scenery).size(), 3u);

  // A copy of the copy starts its own row of names.
  const Json second = lib.result("duplicateProject", Json::array({copy["id"]}));
  EXPECT_EQ(second["name"], "风景 副本 3 副本");
}

TEST(ProjectCopy, UnknownProjectsAndFailuresLeaveNothingBehind) {
  TempDir dir;
  LibraryService lib(dir / "data");
  lib.exec("INSERT INTO assets(id,path,name,kind) VALUES(1,'/nowhere/1','a','image')");
  const Json p = lib.result("createProject", Json::array({"p"}));
  lib.exec("INSERT INTO asset_projects(asset_id,project_id) VALUES(1,?)", {p});
  for (const Json& id : {Json(999), Json("1"), Json()}) {
    EXPECT_EQ(lib.error("duplicateProject", Json::array({id})), "找不到项目") << id;
  }

  // The links are written after the project: their failure takes the new
  // project back with it.
  lib.exec("CREATE TRIGGER refuse_copies BEFORE INSERT ON asset_projects WHEN NEW.project_id<>" + to_compact(p) +
           " BEGIN SELECT RAISE(ABORT,'链接写入失败'); END");
  EXPECT_EQ(lib.error("duplicateProject", Json::array({p})), "链接写入失败");
  EXPECT_EQ(lib.rows("SELECT name FROM projects"), (std::vector<Json>{{{"name", "p"}}}));
  EXPECT_EQ(lib.count("SELECT count(*) FROM asset_projects"), 1);
}

}  // namespace
}  // namespace tovi::test
