// The duplicate scan through a running tovi-core, on pictures made by ffmpeg
// at test time: prints made by the resident media worker, plain and tiny
// pictures kept out of visual pairing while their exact copies still group
// by hash, the near copy ranked first, stored prints reused while their
// image is unchanged, and the scan's progress shown by nativeProgress.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/library/file_layout.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/library/media_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::duplicate_scan_test {
namespace {

namespace fs = std::filesystem;
using test::LibraryService;

const fs::path kWorker = fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-media-worker";

// The library's data folder with the real media worker bundled.
fs::path data_with_worker(const fs::path& data) {
  fs::create_directories(data / "resources/native/bin");
  fs::create_symlink(kWorker, data / "resources/native/bin/tovi-media-worker");
  return data;
}

// A stand-in ffmpeg that notes each run beside itself, then runs the real one.
void install_counting_ffmpeg(const fs::path& resources) {
  test::install_fake_tool(resources, "ffmpeg", "echo run >> \"$(dirname \"$0\")/runs\"\nexec ffmpeg \"$@\"");
}

size_t ffmpeg_runs(const fs::path& resources) {
  const fs::path runs = resources / "native" / "bin" / "runs";
  if (!fs::exists(runs)) return 0;
  const std::string text = test::read_file(runs);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::map<std::string, int64_t> ids_by_name(LibraryService& lib) {
  std::map<std::string, int64_t> id;
  for (const Json& row : lib.rows("SELECT id,name FROM assets")) id[row["name"]] = row["id"];
  return id;
}

// A scene, a near copy of it at another size, a darker (weaker) copy; plain
// pictures of one colour and tiny ones, each with an exact copy and a
// re-encode that looks the same.
std::map<std::string, int64_t> add_scan_media(LibraryService& lib, const fs::path& media) {
  fs::create_directories(media);
  test::make_image(media / "scene.png", 160, 120);
  test::make_media(media / "scene big.jpg", {"-i", (media / "scene.png").string(), "-vf", "scale=320:240"});
  test::make_media(media / "scene dark.png",
                   {"-i", (media / "scene.png").string(), "-vf", "lutrgb=r=val*0.55:g=val*0.55:b=val*0.55"});
  test::make_image(media / "stub.png", 8, 8, "gray");
  fs::copy_file(media / "stub.png", media / "stub copy.png");
  test::make_image(media / "stub.bmp", 8, 8, "gray");
  test::make_image(media / "white.png", 200, 150, "white");
  fs::copy_file(media / "white.png", media / "white copy.png");
  test::make_image(media / "white.jpg", 300, 225, "white");
  test::make_image(media / "tiny scene.png", 24, 18);
  test::make_image(media / "tiny scene.bmp", 24, 18);
  lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
  auto id = ids_by_name(lib);
  EXPECT_EQ(id.size(), 11u);
  return id;
}

TEST(DuplicateScanTest, PlainAndTinyPicturesPairOnlyByHashAndTheNearCopyLeads) {
  test::TempDir dir;
  LibraryService lib(data_with_worker(dir / "lib"));
  auto id = add_scan_media(lib, dir / "media");
  // Every print is made afresh by the scan, through the media worker: the
  // stand-in ffmpeg must not run.
  lib.exec("DELETE FROM native_print");
  install_counting_ffmpeg(lib.data_dir / "resources");

  EXPECT_EQ(lib.result("reviewScan", Json::array()), (Json{{"checked", 11}, {"failed", 0}, {"running", false}}));
  EXPECT_EQ(ffmpeg_runs(lib.data_dir / "resources"), 0u);
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_print WHERE length(print)=768"), 11);
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_visual_index"), 11);

  // Only the scene family pairs; the closest pair comes first, and the
  // list runs from the lowest score up.
  const std::set<int64_t> family{id["scene.png"], id["scene big.jpg"], id["scene dark.png"]};
  const Json pairs = lib.result("reviewPairs", Json::array({0.5}));
  EXPECT_EQ(pairs["total"], 3);
  EXPECT_EQ(pairs["groups"], 1);
  ASSERT_EQ(pairs["pairs"].size(), 3u);
  EXPECT_EQ(pairs["pairs"][0]["a"], std::min(id["scene.png"], id["scene big.jpg"]));
  EXPECT_EQ(pairs["pairs"][0]["b"], std::max(id["scene.png"], id["scene big.jpg"]));
  double last = -1;
  for (const Json& p : pairs["pairs"]) {
    EXPECT_TRUE(family.count(p["a"].get<int64_t>()) && family.count(p["b"].get<int64_t>())) << to_compact(p);
    const double score =
        lib.rows("SELECT score FROM native_visual_pairs WHERE a=? AND b=?", {p["a"], p["b"]})[0]["score"].get<double>();
    EXPECT_GE(score, last);
    last = score;
  }
  EXPECT_LT(lib.rows("SELECT score FROM native_visual_pairs WHERE a=? AND b=?",
                     {pairs["pairs"][0]["a"], pairs["pairs"][0]["b"]})[0]["score"]
                .get<double>(),
            0.02);
  // Not even at the strictest threshold do the plain or tiny pictures pair.
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_visual_pairs WHERE a NOT IN (?,?,?) OR b NOT IN (?,?,?)",
                      {id["scene.png"], id["scene big.jpg"], id["scene dark.png"], id["scene.png"], id["scene big.jpg"],
                       id["scene dark.png"]}),
            0);

  // Their exact copies still group by hash.
  std::set<std::set<int64_t>> groups;
  const Json exact = lib.result("reviewExact", Json::array());
  for (const Json& group : exact["groups"]) {
    std::set<int64_t> members;
    for (const Json& row : group) members.insert(row["id"].get<int64_t>());
    groups.insert(members);
  }
  EXPECT_EQ(groups, (std::set<std::set<int64_t>>{{id["stub.png"], id["stub copy.png"]},
                                                 {id["white.png"], id["white copy.png"]}}));
}

TEST(DuplicateScanTest, StoredPrintsOfUnchangedPicturesAreReused) {
  test::TempDir dir;
  LibraryService lib(data_with_worker(dir / "lib"));
  auto id = add_scan_media(lib, dir / "media");
  const int64_t scene = id["scene.png"], big = id["scene big.jpg"], dark = id["scene dark.png"];
  // Ingest stored a print of every picture under its current stamp.
  ASSERT_EQ(lib.count("SELECT count(*) FROM native_print p JOIN assets a ON a.id=p.id WHERE "
                      "p.stamp=a.mtime||':'||a.size||':'||a.tv"),
            11);
  const std::string scene_print = lib.rows("SELECT hex(print) AS h FROM native_print WHERE id=?", {scene})[0]["h"];
  // Stand in the dark copy's print for the scene's, under the scene's
  // stamp: a scan that reuses the stored print pairs the two at score 0.
  lib.exec("UPDATE native_print SET print=(SELECT print FROM native_print WHERE id=?2) WHERE id=?1", {scene, dark});

  EXPECT_EQ(lib.result("reviewScan", Json::array())["checked"], 11);
  const auto print_of = [&](int64_t asset) {
    return lib.rows("SELECT hex(print) AS h FROM native_print WHERE id=?", {asset})[0]["h"].get<std::string>();
  };
  EXPECT_EQ(print_of(scene), print_of(dark));
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_visual_pairs WHERE a=? AND b=? AND score=0",
                      {std::min(scene, dark), std::max(scene, dark)}),
            1);

  // A second scan after the scene changed (a new preview revision) prints
  // it again from its thumbnail; the others keep their prints and pairs.
  const std::string big_print = print_of(big);
  lib.exec("UPDATE assets SET tv=tv+1 WHERE id=?", {scene});
  EXPECT_EQ(lib.result("reviewScan", Json::array()), (Json{{"checked", 11}, {"failed", 0}, {"running", false}}));
  EXPECT_EQ(print_of(scene), scene_print);
  EXPECT_EQ(print_of(big), big_print);
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_visual_pairs WHERE a=? AND b=? AND score=0",
                      {std::min(scene, dark), std::max(scene, dark)}),
            0);
  const Json pairs = lib.result("reviewPairs", Json::array({0.5}));
  ASSERT_EQ(pairs["pairs"].size(), 3u);
  EXPECT_EQ(pairs["pairs"][0]["a"], std::min(scene, big));
}

TEST(DuplicateScanTest, NativeProgressShowsTheScanWhileItRuns) {
  test::TempDir dir;
  LibraryService lib(dir / "lib");
  const fs::path media = dir / "media";
  fs::create_directories(media);
  for (int n = 0; n < 4; ++n) test::make_image(media / ("p" + std::to_string(n) + ".png"), 64 + n, 48);
  lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
  lib.exec("DELETE FROM native_print");
  EXPECT_EQ(lib.result("nativeProgress", Json::array())["review"]["running"], false);

  // No media worker is bundled, so prints come from ffmpeg; this one waits
  // for a gate file, holding the scan in its printing step.
  const fs::path resources = lib.data_dir / "resources";
  test::install_fake_tool(resources, "ffmpeg",
                          "while [ ! -e \"$(dirname \"$0\")/gate\" ]; do sleep 0.05; done\nexec ffmpeg \"$@\"");
  const int scan_id = lib.next_id++;
  lib.core.send_line(to_compact(Json{{"id", scan_id}, {"method", "reviewScan"}, {"args", Json::array()}}));

  // nativeProgress is served beside the scan, which holds the write thread.
  Json review;
  ASSERT_TRUE(test::eventually([&] {
    review = lib.result("nativeProgress", Json::array())["review"];
    return review["running"] == true;
  }));
  EXPECT_EQ(review["total"], 4);
  EXPECT_EQ(review["done"], 0);
  EXPECT_EQ(review["failed"], 0);

  test::write_file(resources / "native/bin/gate", "");
  auto parsed = parse_json(lib.core.read_line(120000));
  ASSERT_TRUE(parsed.ok());
  const Json reply = *parsed;
  EXPECT_EQ(reply["id"], scan_id);
  EXPECT_EQ(reply["result"], (Json{{"checked", 4}, {"failed", 0}, {"running", false}}));
  EXPECT_EQ(lib.result("nativeProgress", Json::array())["review"],
            (Json{{"running", false}, {"total", 4}, {"printed", 4}, {"done", 4}, {"failed", 0}}));
}

}  // namespace
}  // namespace tovi::duplicate_scan_test
