// The duplicate review through a running tovi-core, on media made by
// ffmpeg: one picture saved twice, a re-encode at another size, two
// same-size files of different content and one image whose thumbnail is
// spoilt. Scans, pairs at several thresholds and offsets, dismissals, the
// exact groups, the clean-up and its undo, and the background scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/library/duplicate_review.h"
#include "core/library/file_layout.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/library/media_fixtures.h"
#include "tests/core/runtime/journal_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::LibraryService;

// The media folder and the ids of its assets by file name.
struct DuplicateMedia {
  fs::path media;
  std::map<std::string, int64_t> id;
  std::map<std::string, int64_t> size;
};

DuplicateMedia add_duplicate_media(LibraryService& lib, const fs::path& root) {
  DuplicateMedia m;
  m.media = root / "media";
  fs::create_directories(m.media);
  test::make_image(m.media / "pic.png", 64, 48);
  fs::copy_file(m.media / "pic.png", m.media / "pic copy.png");
  test::make_media(m.media / "pic big.jpg", {"-i", (m.media / "pic.png").string(), "-vf", "scale=128:96"});
  test::make_media(m.media / "pic dark.png",
                   {"-i", (m.media / "pic.png").string(), "-vf", "lutrgb=r=val*0.55:g=val*0.55:b=val*0.55"});
  test::make_image(m.media / "red.bmp", 32, 32, "red");
  test::make_image(m.media / "blue.bmp", 32, 32, "blue");
  test::make_image(m.media / "green.png", 40, 40, "green");
  lib.result("addPaths", Json::array({Json::array({m.media.string()}), Json::object()}));
  for (const Json& row : lib.rows("SELECT id,name,size FROM assets")) {
    m.id[row["name"]] = row["id"];
    m.size[row["name"]] = row["size"];
  }
  EXPECT_EQ(m.id.size(), 7u);
  // The thumbnail of one image is spoilt, so that it can no longer be
  // printed. Deleting it would not do: the catalog monitor's pass, every 15 s,
  // rebuilds a missing thumbnail, and on a loaded machine a pass can fall
  // inside the test and make the image printable again.
  test::write_file(thumbnail_path(lib.state, m.id["green.png"], "image"), "not a picture");
  // A scan reuses the print ingest stored; without it the print must come
  // from the spoilt thumbnail.
  lib.exec("DELETE FROM native_print WHERE id=?", {m.id["green.png"]});
  return m;
}

// A stand-in ffmpeg that counts its runs beside itself, waits a little (so
// that a background scan is still busy when the next request arrives) and
// then runs the real one.
void install_counting_ffmpeg(const fs::path& resources) {
  test::install_fake_tool(resources, "ffmpeg", "echo run >> \"$(dirname \"$0\")/runs\"\nsleep 0.2\nexec ffmpeg \"$@\"");
}

size_t ffmpeg_runs(const fs::path& resources) {
  const fs::path runs = resources / "native" / "bin" / "runs";
  if (!fs::exists(runs)) return 0;
  const std::string text = test::read_file(runs);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(DuplicateReviewTest, ScansPairsDismissalsAndTheirRestore) {
  test::TempDir dir;
  LibraryService lib(dir / "lib");
  DuplicateMedia m = add_duplicate_media(lib, dir.path());
  const int64_t pic = m.id["pic.png"], copy = m.id["pic copy.png"], big = m.id["pic big.jpg"],
                dark = m.id["pic dark.png"];

  // Seven images; the one with a spoilt thumbnail fails and the scan goes on.
  const Json scanned = Json{{"checked", 6}, {"failed", 1}, {"running", false}};
  EXPECT_EQ(lib.result("reviewScan", Json::array()), scanned);
  // Nothing changed: only the image that failed is tried again.
  install_counting_ffmpeg(lib.data_dir / "resources");
  EXPECT_EQ(lib.result("reviewScan", Json::array()), scanned);
  EXPECT_EQ(ffmpeg_runs(lib.data_dir / "resources"), 1u);

  // Scores: pic = copy (0), big about 0.0016 from both, dark about 0.22 from all three.
  const std::vector<int64_t> family{pic, copy, big, dark};
  const int64_t pair_bytes = m.size["pic.png"];
  int64_t family_total = 0, family_largest = 0;
  for (const char* name : {"pic.png", "pic copy.png", "pic big.jpg", "pic dark.png"}) {
    family_total += m.size[name];
    family_largest = std::max(family_largest, m.size[name]);
  }
  const int64_t family_bytes = family_total - family_largest;
  struct Case {
    Json threshold;
    Json offset;
    int64_t total;
    size_t page;
    int64_t bytes;
  } cases[] = {
      {0, nullptr, 1, 1, pair_bytes},
      {-1, nullptr, 1, 1, pair_bytes},
      {0.001, nullptr, 1, 1, pair_bytes},
      {0.0016, nullptr, 3, 3,
       m.size["pic.png"] + m.size["pic copy.png"] + m.size["pic big.jpg"] -
           std::max(m.size["pic.png"], m.size["pic big.jpg"])},
      {"0.5", nullptr, 3, 3,
       m.size["pic.png"] + m.size["pic copy.png"] + m.size["pic big.jpg"] -
           std::max(m.size["pic.png"], m.size["pic big.jpg"])},  // not a number: 0.09
      {0.2, nullptr, 3, 3,
       m.size["pic.png"] + m.size["pic copy.png"] + m.size["pic big.jpg"] -
           std::max(m.size["pic.png"], m.size["pic big.jpg"])},
      {0.22, nullptr, 6, 6, family_bytes},
      {0.5, nullptr, 6, 6, family_bytes},  // bound to 0.24
      {0.5, 4, 6, 2, family_bytes},
      {0.5, 6, 6, 0, family_bytes},
      {0.5, 60, 6, 0, family_bytes},
      {0.5, -3, 6, 6, family_bytes},
      {0.5, "2", 6, 6, family_bytes},
      {0.5, 1.5, 6, 6, family_bytes},
  };
  const Json full = lib.result("reviewPairs", Json::array({0.5}));
  for (const Case& c : cases) {
    SCOPED_TRACE(to_compact(c.threshold) + " from " + to_compact(c.offset));
    const Json answer = lib.result("reviewPairs", Json::array({c.threshold, c.offset}));
    EXPECT_EQ(answer["total"], c.total);
    EXPECT_EQ(answer["groups"], 1);
    EXPECT_EQ(answer["bytes"], c.bytes);
    EXPECT_EQ(answer["running"], false);
    EXPECT_EQ(answer["pending"], 0);
    ASSERT_EQ(answer["pairs"].size(), c.page);
    if (c.page == 0) continue;
    // The most alike pair leads; a page is a slice of the whole list.
    const int64_t from = json_int(c.offset).value_or(0) > 0 ? *json_int(c.offset) : 0;
    for (size_t i = 0; i < c.page; ++i) EXPECT_EQ(answer["pairs"][i], full["pairs"][from + i]);
    if (from == 0) {
      EXPECT_EQ(answer["pairs"][0]["a"], std::min(pic, copy));
    }
  }
  // Every pair lies inside the family, with its names, times and smaller size.
  for (const Json& p : full["pairs"]) {
    EXPECT_LT(p["a"], p["b"]);
    EXPECT_NE(std::find(family.begin(), family.end(), p["a"].get<int64_t>()), family.end());
    EXPECT_NE(std::find(family.begin(), family.end(), p["b"].get<int64_t>()), family.end());
    const auto row = lib.rows("SELECT name,tv,size FROM assets WHERE id=?", {p["a"]})[0];
    const auto other = lib.rows("SELECT name,tv,size FROM assets WHERE id=?", {p["b"]})[0];
    EXPECT_EQ(p["leftName"], row["name"]);
    EXPECT_EQ(p["rightName"], other["name"]);
    EXPECT_EQ(p["lt"], row["tv"]);
    EXPECT_EQ(p["rt"], other["tv"]);
    EXPECT_EQ(p["smaller"], std::min(row["size"].get<int64_t>(), other["size"].get<int64_t>()));
  }

  // A pair dismissed in either order is stored smaller id first and leaves the list.
  EXPECT_EQ(lib.result("reviewIgnore", Json::array({std::max(pic, copy), std::min(pic, copy)})), nullptr);
  EXPECT_EQ(lib.result("reviewIgnore", Json::array({std::min(pic, copy), std::max(pic, copy)})), nullptr);
  EXPECT_EQ(lib.rows("SELECT a,b FROM native_ignore"),
            (std::vector<Json>{Json{{"a", std::min(pic, copy)}, {"b", std::max(pic, copy)}}}));
  const Json dismissed = lib.result("reviewPairs", Json::array({0}));
  EXPECT_EQ(dismissed["total"], 0);
  EXPECT_EQ(dismissed["groups"], 0);
  EXPECT_EQ(dismissed["bytes"], 0);
  EXPECT_EQ(lib.result("reviewPairs", Json::array({0.5}))["total"], 5);
  for (const Json& bad : {Json::array({"1", copy}), Json::array({pic, 2.5}), Json::array({pic, pic}),
                          Json::array({0, copy}), Json::array({pic}), Json::array({-pic, copy})}) {
    EXPECT_EQ(lib.error("reviewIgnore", bad), "忽略相似项需要两个不同的素材编号") << to_compact(bad);
  }
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_ignore"), 1);

  EXPECT_EQ(lib.result("reviewRestore", Json::array()), nullptr);
  EXPECT_EQ(lib.result("reviewPairs", Json::array({0})), lib.result("reviewPairs", Json::array({-1})));
  EXPECT_EQ(lib.result("reviewPairs", Json::array({0}))["total"], 1);

  // Other names of the family are unknown, and say which name.
  EXPECT_EQ(lib.error("reviewEverything", Json::array()), "当前原生版本未提供该操作：reviewEverything");
}

TEST(DuplicateReviewTest, ExactGroupsCleanUpAndUndoBringsEveryFileBack) {
  test::TempDir dir;
  LibraryService lib(dir / "lib");
  DuplicateMedia m = add_duplicate_media(lib, dir.path());
  const int64_t pic = m.id["pic.png"], copy = m.id["pic copy.png"], big = m.id["pic big.jpg"],
                dark = m.id["pic dark.png"];

  // Only the saved-twice picture is a group; the two bitmaps share a size only.
  const Json exact = lib.result("reviewExact", Json::array());
  EXPECT_EQ(m.size["red.bmp"], m.size["blue.bmp"]);
  EXPECT_EQ(exact["bytes"], m.size["pic.png"]);
  EXPECT_EQ(exact["unreadable"], 0);
  ASSERT_EQ(exact["groups"].size(), 1u);
  std::set<int64_t> members;
  for (const Json& row : exact["groups"][0]) {
    members.insert(row["id"].get<int64_t>());
    EXPECT_FALSE(row.contains("path"));
    EXPECT_EQ(row["kind"], "image");
    EXPECT_EQ(row["size"], m.size["pic.png"]);
  }
  EXPECT_EQ(members, (std::set<int64_t>{pic, copy}));

  lib.exec("INSERT INTO tags(id,name) VALUES(1,'留着')");
  lib.exec("INSERT INTO asset_tags VALUES(?,1)", {copy});
  const auto before = test::files_by_hash(m.media);
  ASSERT_EQ(before.size(), 7u);

  // Every refusal comes before anything moves.
  struct Refusal {
    Json request;
    const char* message;
  } refusals[] = {
      {{{"groups", {{{"keepId", pic}, {"members", {copy, big}}}}}}, "每组需要选择独立的保留项"},
      {{{"keepId", 0}, {"members", {0, copy}}}, "每组需要选择独立的保留项"},
      {{{"keepId", pic}, {"members", Json::array()}}, "每组需要选择独立的保留项"},
      {{{"keepId", std::to_string(pic)}, {"members", {pic, copy}}}, "每组需要选择独立的保留项"},
      {{{"groups", {{{"keepId", pic}, {"members", {pic, copy}}}, {{"keepId", pic}, {"members", {pic, dark}}}}}},
       "每组需要选择独立的保留项"},
      {{{"groups", {{{"keepId", pic}, {"members", {pic, copy}}}, {{"keepId", big}, {"members", {big, copy}}}}}},
       "清理列表含有重叠素材"},
      {{{"groups", {{{"keepId", pic}, {"members", {pic, copy}}}, {{"keepId", copy}, {"members", {copy}}}}}},
       "每组需要选择独立的保留项"},
      {{{"keepId", pic}, {"members", {pic, copy, copy}}}, "清理列表含有重叠素材"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(lib.error("dupeClean", Json::array({r.request})), r.message) << to_compact(r.request);
  }
  EXPECT_EQ(test::files_by_hash(m.media), before);
  EXPECT_EQ(lib.count("SELECT count(*) FROM file_operations"), 0);

  // The copy goes; the re-encode and the darker one differ in bytes and stay.
  const Json cleaned =
      lib.result("dupeClean", Json::array({{{"keepId", pic}, {"members", {pic, copy, big, dark, 999999}}}}));
  EXPECT_EQ(cleaned, (Json{{"n", 1}, {"bytes", m.size["pic.png"]}, {"skipped", 3}}));
  EXPECT_FALSE(fs::exists(m.media / "pic copy.png"));
  EXPECT_TRUE(fs::exists(m.media / "pic big.jpg"));
  EXPECT_EQ(lib.count("SELECT missing FROM assets WHERE id=?", {copy}), 2);
  EXPECT_EQ(lib.count("SELECT count(*) FROM asset_tags t JOIN tags g ON g.id=t.tag_id WHERE asset_id=? AND "
                      "g.name='留着'",
                      {pic}),
            1);
  EXPECT_EQ(lib.rows("SELECT kind,state FROM file_operations"),
            (std::vector<Json>{Json{{"kind", "trash"}, {"state", "committed"}}}));
  // The kept file is the only one left of its group.
  EXPECT_EQ(lib.result("reviewExact", Json::array())["groups"], Json::array());

  EXPECT_EQ(lib.result("undoTrash", Json::array()), 1);
  EXPECT_EQ(test::files_by_hash(m.media), before);
  EXPECT_EQ(lib.count("SELECT missing FROM assets WHERE id=?", {copy}), 0);
}

TEST(DuplicateReviewTest, StartingTwiceRunsOneBackgroundScan) {
  test::TempDir dir;
  LibraryService lib(dir / "lib");
  DuplicateMedia m = add_duplicate_media(lib, dir.path());
  install_counting_ffmpeg(lib.data_dir / "resources");
  // Without the prints of ingest the catch-up of reviewPairs, which polls
  // the status here, has nothing to score: every print is the scan's own.
  lib.exec("DELETE FROM native_print");

  EXPECT_EQ(lib.result("reviewStart", Json::array()), true);
  EXPECT_EQ(lib.result("reviewStart", Json::array()), true);
  Json last;
  ASSERT_TRUE(test::eventually([&] {
    last = lib.result("reviewPairs", Json::array({0.5}));
    return last["running"] == false;
  }));
  // One scan: each of the seven images printed once.
  EXPECT_EQ(ffmpeg_runs(lib.data_dir / "resources"), 7u);
  EXPECT_EQ(last["pending"], 0);
  EXPECT_EQ(last["failed"], 1);  // the image with a spoilt thumbnail
  EXPECT_EQ(last["total"], 6);
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_visual_index"), 6);
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_visual_index WHERE id=?", {m.id["green.png"]}), 0);
}

// Files longer than the first block read are told apart by the rest of
// their bytes: a copy is a group, files that differ only near their end
// are not, though they share size and first block with it.
TEST(DuplicateReviewTest, ExactGroupsTellFilesApartPastTheirFirstBlock) {
  test::TempDir dir;
  const fs::path media = dir / "media";
  fs::create_directories(media);
  test::make_image(media / "big.bmp", 256, 256, "red");
  fs::copy_file(media / "big.bmp", media / "big copy.bmp");
  const std::string big = test::read_file(media / "big.bmp");
  ASSERT_GT(big.size(), 128u * 1024);
  // More files alike in size and first block than are compared with each
  // other: the last ones are hashed, and a copy among them still finds its
  // original.
  for (size_t k = 0; k < 6; ++k) {
    std::string tail = big;
    tail[tail.size() - 1 - k] = static_cast<char>(tail[tail.size() - 1 - k] ^ 0x01);
    test::write_file(media / ("big tail " + std::to_string(k) + ".bmp"), tail);
  }
  fs::copy_file(media / "big tail 5.bmp", media / "big tail 5 copy.bmp");
  test::make_image(media / "small.png", 16, 16, "blue");
  fs::copy_file(media / "small.png", media / "small copy.png");

  LibraryService lib(dir / "lib");
  lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
  std::map<std::string, int64_t> id, size;
  for (const Json& row : lib.rows("SELECT id,name,size FROM assets")) {
    id[row["name"]] = row["id"];
    size[row["name"]] = row["size"];
  }
  ASSERT_EQ(id.size(), 11u);

  const Json exact = lib.result("reviewExact", Json::array());
  EXPECT_EQ(exact["unreadable"], 0);
  EXPECT_EQ(exact["bytes"], 2 * size["big.bmp"] + size["small.png"]);
  std::set<std::set<int64_t>> groups;
  for (const Json& group : exact["groups"]) {
    std::set<int64_t> members;
    for (const Json& row : group) members.insert(row["id"].get<int64_t>());
    groups.insert(members);
  }
  EXPECT_EQ(groups, (std::set<std::set<int64_t>>{{id["big.bmp"], id["big copy.bmp"]},
                                                 {id["big tail 5.bmp"], id["big tail 5 copy.bmp"]},
                                                 {id["small.png"], id["small copy.png"]}}));
}

}  // namespace
}  // namespace tovi
