// The import queue through the real service: queued addPaths replayed by
// the worker thread, progress in chunks, pause, cancel, files that vanish
// after the walk, failed and malformed requests, and the worker's lock file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/library/ingest.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// The chunk size the service uses on this machine.
uint64_t import_chunk() { return ingest_chunk_files(); }

void make_pngs(const fs::path& folder, int count) {
  ASSERT_TRUE(make_png(folder / "p0.png", "red"));
  for (int i = 1; i < count; ++i) fs::copy_file(folder / "p0.png", folder / ("p" + std::to_string(i) + ".png"));
}

// The import's own members of nativeProgress (the others belong to visual
// search and the gateways).
Json counters(const Json& progress) {
  Json out = Json::object();
  for (const char* key : {"pending", "total", "scanning", "paused"})
    if (progress.contains(key)) out[key] = progress[key];
  return out;
}
const Json kIdle = {{"pending", 0}, {"total", 0}, {"scanning", false}, {"paused", false}};

Json queue_args(const std::vector<fs::path>& paths) {
  Json list = Json::array();
  for (const auto& p : paths) list.push_back(p.string());
  return Json::array({"addPaths", Json::array({list, Json::object()})});
}

void set_paused(LibraryService& lib, bool paused) {
  lib.exec("INSERT OR REPLACE INTO settings VALUES('nativePause',?)", {paused ? "true" : "false"});
}

// Waits for the request to settle and answers its nativeImportResult reply.
Json settled(LibraryService& lib, int64_t id) {
  Json reply;
  EXPECT_TRUE(eventually([&] {
    reply = lib.call("nativeImportResult", Json::array({id}));
    return reply.contains("error") || reply["result"]["done"] == true;
  }));
  return reply;
}

TEST(ImportQueue, BadRequestsAreRefused) {
  TempDir dir;
  LibraryService lib(dir / "data");
  struct Case {
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {Json::array(), "未知导入方式"},
      {Json::array({"rescan", Json::array()}), "未知导入方式"},
      {Json::array({7, Json::array()}), "未知导入方式"},
      {Json::array({"addPaths"}), "缺少导入路径"},
      {Json::array({"dropOnProject", "/tmp"}), "缺少导入路径"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.error("nativeQueuePaths", c.args), c.error) << to_compact(c.args);
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_import"), 0);
  const Json progress = lib.result("nativeProgress", Json::array());
  EXPECT_EQ(counters(progress), kIdle);
  EXPECT_TRUE(progress["ai"].is_object());
  EXPECT_TRUE(progress["clis"].is_array());
}

TEST(ImportQueue, ALargeFolderCommitsChunkByChunkWhileProgressIsWatched) {
  TempDir dir;
  const fs::path folder = dir / "大文件夹";
  make_pngs(folder, 40);
  ASSERT_TRUE(make_mp4(folder / "clip.mp4"));
  ASSERT_TRUE(make_wav(folder / "tone.wav"));
  const uint64_t files = 42;
  LibraryService lib(dir / "data");

  // Paused, the request waits after its walk with every file pending.
  set_paused(lib, true);
  const int64_t id = lib.result("nativeQueuePaths", queue_args({folder})).get<int64_t>();
  EXPECT_EQ(lib.result("nativeImportResult", Json::array({id})),
            (Json{{"done", false}, {"cancelled", false}, {"items", nullptr}}));
  ASSERT_TRUE(eventually([&] {
    const Json p = lib.result("nativeProgress", Json::array());
    return p["scanning"] == true && p["total"] == files && p["pending"] == files && p["paused"] == true;
  }));
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 0);

  // Running, pending only falls, by whole chunks.
  set_paused(lib, false);
  uint64_t last_pending = files;
  Json reply;
  ASSERT_TRUE(eventually([&] {
    const Json p = lib.result("nativeProgress", Json::array());
    const uint64_t pending = p["pending"].get<uint64_t>();
    if (p["total"] == files) {
      EXPECT_LE(pending, last_pending);
      if (pending > 0) {
        EXPECT_EQ((files - pending) % import_chunk(), 0u) << pending;
      }
      last_pending = pending;
    }
    reply = lib.call("nativeImportResult", Json::array({id}));
    return reply["result"]["done"] == true;
  }));
  EXPECT_EQ(reply["result"]["cancelled"], false);
  EXPECT_EQ(reply["result"]["items"].size(), files);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE status=1"), static_cast<int64_t>(files));
  EXPECT_EQ(lib.rows("SELECT state FROM native_import WHERE id=?", {id})[0]["state"], "done");
  EXPECT_GT(lib.count("SELECT CAST(value AS INTEGER) FROM settings WHERE key='nativeChange'"), 0);
  EXPECT_EQ(counters(lib.result("nativeProgress", Json::array())), kIdle);
}

TEST(ImportQueue, FilesThatVanishAfterTheWalkAreSkipped) {
  TempDir dir;
  const fs::path folder = dir / "media";
  make_pngs(folder, 12);
  LibraryService lib(dir / "data");
  set_paused(lib, true);
  const int64_t id = lib.result("nativeQueuePaths", queue_args({folder})).get<int64_t>();
  ASSERT_TRUE(eventually([&] { return lib.result("nativeProgress", Json::array())["total"] == 12; }));
  for (const char* gone : {"p0.png", "p5.png", "p11.png"}) fs::remove(folder / gone);
  set_paused(lib, false);

  const Json reply = settled(lib, id);
  ASSERT_TRUE(reply.contains("result")) << to_compact(reply);
  EXPECT_EQ(reply["result"]["items"].size(), 9u);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 9);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE name IN ('p0.png','p5.png','p11.png')"), 0);
  EXPECT_EQ(lib.result("nativeProgress", Json::array())["pending"], 0);
}

TEST(ImportQueue, CancelStopsTheReplayAndParksOrDropsItsSources) {
  TempDir dir;
  const fs::path kept = dir / "kept";
  const fs::path fresh = dir / "fresh";
  make_pngs(kept, 3);
  make_pngs(fresh, 3);
  LibraryService lib(dir / "data");
  ASSERT_EQ(lib.result("addPaths", Json::array({Json::array({kept.string()}), Json::object()})).size(), 3u);

  // The first request waits paused in its walk; the second waits in the queue.
  set_paused(lib, true);
  const int64_t running = lib.result("nativeQueuePaths", queue_args({fresh})).get<int64_t>();
  const int64_t queued = lib.result("nativeQueuePaths", queue_args({kept})).get<int64_t>();
  ASSERT_TRUE(eventually([&] { return lib.result("nativeProgress", Json::array())["total"] == 3; }));
  EXPECT_EQ(lib.result("cancelImport", Json::array()), (Json{{"ok", true}}));

  for (int64_t id : {running, queued})
    EXPECT_EQ(settled(lib, id)["result"], (Json{{"done", true}, {"cancelled", true}, {"items", Json::array()}}));
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_import WHERE state='cancelled' AND output='[]' AND finished>0"), 2);
  EXPECT_EQ(lib.rows("SELECT value FROM settings WHERE key='nativePause'")[0]["value"], "false");
  // The fresh folder's source had no asset yet and is gone; the kept one is parked.
  EXPECT_EQ(lib.count("SELECT count(*) FROM sources WHERE path=?", {fs::canonical(fresh).string()}), 0);
  EXPECT_EQ(lib.rows("SELECT pmode FROM sources WHERE path=?", {fs::canonical(kept).string()})[0]["pmode"],
            "paused_watch");
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 3);
  // The rows were settled by cancelImport itself; the worker leaves the replay at its next checkpoint.
  EXPECT_TRUE(eventually([&] { return lib.result("nativeProgress", Json::array())["scanning"] == false; }));

  // Adding under a parked source watches it again.
  ASSERT_EQ(lib.result("addPaths", Json::array({Json::array({(kept / "p1.png").string()}), Json::object()})).size(),
            1u);
  EXPECT_EQ(lib.rows("SELECT pmode FROM sources WHERE path=?", {fs::canonical(kept).string()})[0]["pmode"], "one");
}

TEST(ImportQueue, AssetsOfADroppedSourceJoinTheNewOneWhenAddedAgain) {
  TempDir dir;
  const fs::path folder = dir / "media";
  make_pngs(folder, 2);
  LibraryService lib(dir / "data");
  // Paused first, so no catalogue pass re-adds the files behind the test's back.
  set_paused(lib, true);
  ASSERT_EQ(lib.result("addPaths", Json::array({Json::array({folder.string()}), Json::object()})).size(), 2u);
  // In the trash, the source has no present asset left: a cancelled import drops it.
  lib.exec("UPDATE assets SET missing=2");
  const int64_t id = lib.result("nativeQueuePaths", queue_args({folder})).get<int64_t>();
  ASSERT_TRUE(eventually([&] { return lib.result("nativeProgress", Json::array())["total"] == 2; }));
  lib.result("cancelImport", Json::array());
  EXPECT_EQ(settled(lib, id)["result"]["cancelled"], true);
  EXPECT_EQ(lib.count("SELECT count(*) FROM sources"), 0);

  ASSERT_EQ(lib.result("addPaths", Json::array({Json::array({folder.string()}), Json::object()})).size(), 2u);
  const int64_t source = lib.count("SELECT id FROM sources");
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE source_id=? AND missing=0", {source}), 2);
}

TEST(ImportQueue, FailedAndMalformedRequestsSettleAndTheQueueGoesOn) {
  TempDir dir;
  const fs::path folder = dir / "media";
  make_pngs(folder, 2);
  LibraryService lib(dir / "data");
  // Rows nativeQueuePaths would never write: they fail instead of blocking the queue.
  set_paused(lib, true);
  lib.exec(
      "INSERT INTO native_import(method,args) VALUES('addPaths','not json'),('addPaths','{\"a\":1}'),"
      "('rescan','[]')");
  const int64_t missing = lib.result("nativeQueuePaths", queue_args({dir / "missing"})).get<int64_t>();
  const int64_t good = lib.result("nativeQueuePaths", queue_args({folder})).get<int64_t>();
  set_paused(lib, false);

  EXPECT_EQ(settled(lib, good)["result"]["items"].size(), 2u);
  EXPECT_EQ(lib.error("nativeImportResult", Json::array({1})), "导入请求的参数不是列表");
  EXPECT_EQ(lib.error("nativeImportResult", Json::array({2})), "导入请求的参数不是列表");
  EXPECT_EQ(lib.error("nativeImportResult", Json::array({3})), "未知导入方式");
  EXPECT_EQ(lib.error("nativeImportResult", Json::array({missing})),
            "无法读取路径：" + (dir / "missing").string() + ": No such file or directory");
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_import WHERE state='failed'"), 4);
  EXPECT_EQ(lib.error("nativeImportResult", Json::array({"x"})), "导入任务 0 不存在");
}

TEST(ImportQueue, TheWorkerWaitsForTheLockFile) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path folder = dir / "media";
  make_pngs(folder, 1);
  fs::create_directories(data);
  const int fd = ::open((data / ".native-import.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  LibraryService lib(data);
  const int64_t id = lib.result("nativeQueuePaths", queue_args({folder})).get<int64_t>();
  // Held elsewhere: nothing is replayed (two full seconds of worker retries).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(lib.result("nativeImportResult", Json::array({id}))["done"], false);
  ::close(fd);
  EXPECT_EQ(settled(lib, id)["result"]["items"].size(), 1u);
}

}  // namespace
}  // namespace tovi::test
