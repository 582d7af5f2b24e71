// Starts of the library beside another process that is writing it: the
// service started while a command line adds files waits for each of its
// writes, answers, and never calls the sound library damaged; a library that
// is damaged is still called damaged. Real tovi-core processes throughout.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/runtime/db.h"
#include "shared/json.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 30;
constexpr int kFiles = 600;
const fs::path kWorker = fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-media-worker";

int64_t asset_count(const fs::path& data) {
  auto db = open_database((data / "library.db").string(), SQLITE_OPEN_READONLY, 20000);
  if (!db) return -1;
  auto count = query_count(*db, "SELECT count(*) FROM assets");
  return count ? *count : -1;
}

bool mentions_damage(const std::string& text) {
  return text.find("完整性检查") != std::string::npos || text.find("malformed") != std::string::npos ||
         text.find("corrupt") != std::string::npos;
}

// 600 small pictures of their own sizes: one made by ffmpeg, the others the
// same picture with a few bytes after its end, so that no two files of the
// add need to be compared whole.
fs::path make_pictures(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path first = folder / "first.png";
  EXPECT_TRUE(make_png(first, "red", "4x4"));
  const std::string picture = read_file(first);
  fs::remove(first);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p_%03d.png", i);
    write_file(folder / name, picture + std::string(static_cast<size_t>(i + 1), '\0'));
  }
  return folder;
}

TEST(StartupBesideWriter, EveryServiceStartBesideAnAddAnswers) {
  TempDir dir;
  const fs::path media = make_pictures(dir / "media");
  int overlapped = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path data = dir / ("library-" + std::to_string(round));
    // The resident media worker measures the pictures, as in a real
    // installation, instead of an ffmpeg run for each.
    fs::create_directories(data / "resources/native/bin");
    fs::create_symlink(kWorker, data / "resources/native/bin/tovi-media-worker");
    const ProcessResult made = run_core(data, {"--call", "version"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string version_line = R"({"id":1,"result":)" + made.out.substr(0, made.out.size() - 1) + "}";

    CoreSession add(data, {}, {"--cli", "add", media.string()});
    // The service starts once the add has written some of its rows (a
    // different number each round), so past the add's own start-up, which
    // holds the library lock.
    const int64_t written = 1 + static_cast<int64_t>(round) * (kFiles - 1) / kRounds;
    ASSERT_TRUE(eventually([&] { return asset_count(data) >= written; }))
        << "the add never wrote " << written << " rows";
    const bool add_running = asset_count(data) < kFiles;

    CoreSession service(data);
    service.send_line(R"({"id":1,"method":"version"})");
    const std::string answer = service.read_line(300000);
    const ProcessResult served = service.finish(300);
    EXPECT_EQ(answer, version_line) << served.err;
    EXPECT_EQ(served.exit_code, 0) << served.err;
    EXPECT_FALSE(mentions_damage(served.err)) << served.err;

    const ProcessResult added = add.finish(600);
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_FALSE(mentions_damage(added.err)) << added.err;
    auto ids = parse_json(added.out);
    ASSERT_TRUE(ids && ids->is_array()) << added.out;
    EXPECT_EQ(ids->size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(asset_count(data), kFiles);
    if (add_running) ++overlapped;
    fs::remove_all(data);
  }
  // How many starts met the add still writing: a figure for the reader, not
  // a verdict, since it depends on the machine's speed.
  std::printf("starts beside a running add: %d of %d\n", overlapped, kRounds);
}

// The same road still refuses a file that is really damaged, and names the
// damage.
TEST(StartupBesideWriter, ADamagedLibraryStillStopsTheService) {
  TempDir dir;
  const fs::path data = dir / "library";
  ASSERT_EQ(run_core(data, {"--call", "version"}).exit_code, 0);
  {
    auto db = open_database((data / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(exec_batch(*db, R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO assets(id, path, name, kind, size) SELECT i, '/media/file-' || i || '.png', 'file ' || i, 'image', i FROM n;
PRAGMA wal_checkpoint(TRUNCATE);
)sql")
                    .ok());
  }
  const auto size = fs::file_size(data / "library.db");
  ASSERT_GT(size, 64u * 4096u);
  {
    std::fstream file(data / "library.db", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
    const std::string garbage(3 * 4096, '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  CoreSession service(data);
  service.send_line(R"({"id":1,"method":"version"})");
  EXPECT_EQ(service.read_line(300000), "");
  const ProcessResult served = service.finish(300);
  EXPECT_EQ(served.exit_code, 1);
  EXPECT_TRUE(mentions_damage(served.err)) << served.err;
}

}  // namespace
}  // namespace tovi::test
