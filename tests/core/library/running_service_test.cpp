// The running service keeps watched folders in step by itself: every start
// runs a maintenance round at once, so each restart shows what the disk did
// meanwhile. Jobs cut off by a killed service come back as interrupted.
#include <gtest/gtest.h>

#include <memory>

#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

TEST(RunningService, WatchedFolderFollowsTheDiskAcrossRestarts) {
  TempDir dir;
  const fs::path data = dir / "lib";
  const fs::path folder = dir / "watched";
  ASSERT_TRUE(make_png(folder / "a.png", "red", "64x48"));
  ASSERT_TRUE(make_png(folder / "b.png", "blue"));
  {
    LibraryService lib(data);
    EXPECT_EQ(lib.result("addPaths", Json::array({Json::array({folder.string()}), Json::object()})).size(), 2u);
    EXPECT_EQ(lib.core.finish().exit_code, 0);
  }
  {
    // A start that finds nothing to do records its pass, for the library
    // as it is now; the next start trusts it only as far as its walk
    // finds the same files.
    LibraryService lib(data);
    EXPECT_TRUE(eventually([&] {
      return lib.count(
                 "SELECT count(*) FROM upkeep_done d,asset_change_count c WHERE d.task='catalog_walk' "
                 "AND substr(d.key,1,length(c.token)+length(c.n)+4)='1|'||c.token||':'||c.n||'|'") == 1;
    }));
    EXPECT_EQ(lib.core.finish().exit_code, 0);
  }

  ASSERT_TRUE(make_png(folder / "c.png", "green"));
  ASSERT_TRUE(make_png(folder / "a.png", "white", "128x96"));
  fs::remove(folder / "b.png");
  LibraryService lib(data);
  EXPECT_TRUE(eventually([&] { return lib.count("SELECT count(*) FROM assets WHERE name='c.png'") == 1; }));
  EXPECT_TRUE(eventually([&] { return lib.count("SELECT width FROM assets WHERE name='a.png'") == 128; }));
  EXPECT_TRUE(eventually([&] { return lib.count("SELECT missing FROM assets WHERE name='b.png'") == 1; }));
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 3);
}

// A sidecar text is no media file: the walk passes it over and the image's
// row stays as it was. The start-up's prompt repair, which an unchanged
// library lets skip its check, still finds the text rewritten while no
// service ran.
TEST(RunningService, ASidecarTextRewrittenWhileNoServiceRanIsReadAtTheNextStart) {
  TempDir dir;
  const fs::path data = dir / "lib";
  const fs::path folder = dir / "watched";
  ASSERT_TRUE(make_png(folder / "a.png", "red"));
  write_file(folder / "a.png.txt", "first prompt");
  const std::string prompt_sql = "SELECT count(*) FROM assets WHERE name='a.png' AND prompt=?";
  // The record of the start's repair holds for the rows as they are now.
  const std::string record_holds_sql =
      "SELECT count(*) FROM upkeep_done d,asset_change_count c WHERE d.task='prompt_repair' "
      "AND substr(d.key,1,length(c.token)+length(c.n)+4)='1|'||c.token||':'||c.n||'|'";
  {
    LibraryService lib(data);
    EXPECT_EQ(lib.result("addPaths", Json::array({Json::array({folder.string()}), Json::object()})).size(), 1u);
    EXPECT_TRUE(eventually([&] { return lib.count(prompt_sql, {"first prompt"}) == 1; }));
  }
  int64_t changes = 0;
  {
    // The add moved the change count: this start checks and records.
    LibraryService lib(data);
    EXPECT_TRUE(eventually([&] { return lib.count(record_holds_sql) == 1; }));
    changes = lib.count("SELECT n FROM asset_change_count");
    EXPECT_EQ(lib.core.finish().exit_code, 0);
  }

  write_file(folder / "a.png.txt", "the second prompt");
  LibraryService lib(data);
  EXPECT_TRUE(eventually([&] { return lib.count(prompt_sql, {"the second prompt"}) == 1; }));
  EXPECT_EQ(lib.count("SELECT n FROM asset_change_count"), changes) << "no asset row changed";
}

TEST(RunningService, JobCutOffByAKilledServiceIsInterrupted) {
  TempDir dir;
  int64_t id = 0;
  {
    LibraryService lib(dir.path());
    // A job the job thread is running when the process dies.
    lib.exec(
        "INSERT INTO native_jobs(lane,payload_json,state,checkpoint_json,created_at,updated_at) "
        "VALUES('toolbox','{}','running','{\"completed\":2,\"total\":5}',1,1)");
    id = lib.count("SELECT max(id) FROM native_jobs");
  }  // killed with SIGKILL
  LibraryService lib(dir.path());
  const Json status = lib.result("nativeJobStatus", Json::array({id}));
  EXPECT_EQ(status["state"], "interrupted");
  EXPECT_EQ(status["error"], "应用退出，任务已中断，请检查已生成的结果");
  EXPECT_EQ(status["completed"], 2);
}

}  // namespace
}  // namespace tovi::test
