// Small library services used by ingest, web media intake and projects.
#include <gtest/gtest.h>

#include "core/library/media_sniff.h"
#include "core/library/projects.h"
#include "core/library/walk.h"
#include "shared/text.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

TEST(WalkFilter, SkipsHiddenDependencyAndBundleEntries) {
  struct Case {
    const char* name;
    int depth;
    bool dir;
    bool link;
    bool skip;
  };
  // Three rules are told apart here. A leading dot hides files and folders alike and is seen even
  // when the rest of the name is not valid UTF-8. Dependency names such as venv count only for
  // real folders. Bundle endings such as .app or .reflib count for files, folders and links. All
  // of them apply only from depth 1 down.
  const Case cases[] = {
      {".hidden", 0, true, false, false},  // the root is never skipped
      {"node_modules", 0, true, false, false},
      {".hidden", 1, true, false, true},
      {".DS_Store", 2, false, false, true},
      {"node_modules", 1, true, false, true},
      {"venv", 3, true, false, true},
      {"target", 1, true, true, false},    // a linked folder is not matched by name
      {"target", 1, false, false, false},  // nor is a file of that name
      {"Target", 1, true, false, false},   // case-sensitive
      {"Photos.photoslibrary", 1, true, false, true},
      {"Tool.app", 1, false, false, true},
      {"refs.reflib", 1, true, true, true},
      {"image.APP", 1, false, false, false},
      {"picture.png", 1, false, false, false},
      {"venv\xFF", 1, true, false, false},
      {"x.app\xFF", 1, false, false, false},  // not valid UTF-8: not matched
      {".\xFF", 1, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skip_walk_entry({std::filesystem::path("/lib") / c.name, c.depth, c.dir, c.link}), c.skip)
        << c.name << " depth " << c.depth;
  }
}

// Every media file below the root comes with its own size and time, whether
// the folder is small enough to be read on one thread or read on several.
TEST(WalkStamps, EachFileHasItsOwnStampInSmallAndLargeFolders) {
  for (const size_t files : {size_t{5}, size_t{1500}}) {
    TempDir dir;
    const std::filesystem::path root = dir / "root";
    std::filesystem::create_directories(root / "sub");
    // File i holds i % 97 bytes, so f100.png has 3 and its neighbour f101.png has 4. A stamp
    // handed to the wrong neighbour would show as a wrong size. f0.png is empty and must still be
    // listed with its stamp.
    for (size_t i = 0; i < files; ++i) write_file(root / ("f" + std::to_string(i) + ".png"), std::string(i % 97, 'x'));
    // 300 bytes is more than any of the numbered files can have (at most 96), so this stamp cannot
    // be confused with one of theirs.
    write_file(root / "sub" / "deep.mp4", std::string(300, 'v'));
    write_file(root / "notes.txt", "not media");
    const auto walked = walk_media_files(root);
    // The extra one is deep.mp4 in the subfolder; notes.txt is not counted because it is no media
    // file.
    ASSERT_EQ(walked.size(), files + 1) << files;
    size_t checked = 0;
    for (const WalkedFile& file : walked) {
      // The stamp is optional and is dereferenced below, so a missing one has to end the test
      // here.
      ASSERT_TRUE(file.stamp.has_value()) << file.path;
      const std::string name = std::filesystem::path(file.path).filename().string();
      // The expected size is worked out from the name alone, because the walk may list files in
      // any order. For "f100.png" the text after the f is "100.png", stoll stops at the dot and
      // gives 100, and 100 % 97 is 3.
      const int64_t expected = name == "deep.mp4" ? 300 : std::stoll(name.substr(1)) % 97;
      EXPECT_EQ(file.stamp->size, expected) << file.path;
      EXPECT_GT(file.stamp->mtime, 0) << file.path;
      ++checked;
    }
    EXPECT_EQ(checked, files + 1);
  }
}

TEST(MediaSniff, FtypBrandsMatchMajorAndWholeCompatibleBrands) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view major;
    std::string_view compatible;
    bool expected;
  };
  // The compatible area is cut into chunks of four bytes: "msf1heic" gives msf1 and heic, and the
  // second matches. " heic" gives " hei" and a lone "c", so nothing matches even though the brand
  // occurs in the text. A plain substring search would fail this case.
  const Case cases[] = {
      {"heic"sv, "mif1"sv, true},        {"mif1"sv, "msf1heic"sv, true}, {"isom"sv, "avifmif1"sv, false},
      {"isom"sv, " heic"sv, false},      // chunks start at the area's first byte
      {"isom"sv, "mif1hei"sv, false},    // a partial brand at the end is ignored
      {"isom"sv, "mif1heixAB"sv, true},  // 10 bytes: the first two chunks count
      {"isom"sv, "mif1msf1he"sv, false}, {"hei"sv, ""sv, false},         {""sv, ""sv, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ftyp_brand_matches(c.major, c.compatible, {"heic", "heix"}), c.expected) << c.major << c.compatible;
  }
  // With no wanted brands nothing matches, not even a major brand that equals the compatible one.
  EXPECT_FALSE(ftyp_brand_matches("heic", "heic", {}));
}

TEST(MediaSniff, Hex16IsLowerCaseHighNibbleFirst) {
  EXPECT_EQ(hex_lower_16({}), std::string(32, '0'));
  // Bytes below 0x10, such as 0x00, 0x01 and 0x0a, must keep their leading zero, or the text would
  // be shorter than 32 digits. The pair 0x0a, 0xa0 would expose swapped nibbles.
  const std::array<uint8_t, 16> bytes = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x7f, 0x80,
                                         0xff, 0x10, 0x0a, 0xa0, 0x12, 0x34, 0xab, 0xcd};
  EXPECT_EQ(hex_lower_16(bytes), "deadbeef00017f80ff100aa01234abcd");
  EXPECT_EQ(web_host_busy_error().message, "正在解析另一项网页图片");
}

TEST(Projects, EnsureProjectTrimsAndNeverReusesIds) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  // An ordinary space, the ideographic space U+3000 and a tab surround the name. The trimmed name
  // is what gets stored, so the plain spelling below finds the same project and adds no second
  // row.
  auto first = ensure_project(state.db, " \u3000Moodboard\t");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(ensure_project(state.db, "Moodboard").value(), 1);
  EXPECT_EQ(query_count(state.db, "SELECT count(*) FROM projects WHERE name='Moodboard'").value(), 1);

  // U+3000 and the no-break space U+00A0 count as blank too, so each of these names is empty after
  // trimming and is refused.
  for (const char* blank : {"", "   ", "\u3000\u00a0"}) {
    auto empty = ensure_project(state.db, blank);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "项目名称不能为空");
  }

  // The projects table ends at 2, but the undo data still names project 9. The next id must lie
  // above both, hence 10; handing out 9 would give a new project the id of the deleted one.
  ASSERT_TRUE(exec_batch(state.db,
                         "INSERT INTO projects(id,name,created_at) VALUES(2,'two',0);"
                         "INSERT INTO native_undo(method,data) VALUES('deleteProject','{\"project\":{\"id\":9}}');")
                  .ok());
  EXPECT_EQ(ensure_project(state.db, "after undo").value(), 10);
  // Project 10 is deleted and a membership row still points at 40, which has no project row. The
  // next id is 41, because a new project with id 40 would take over that leftover membership.
  ASSERT_TRUE(
      exec_batch(state.db,
                 "INSERT INTO asset_projects(asset_id,project_id) VALUES(1,40); DELETE FROM projects WHERE id=10;")
          .ok());
  EXPECT_EQ(ensure_project(state.db, "after membership").value(), 41);
}

TEST(Projects, TrimKeepsInnerSpaceAndBadBytes) {
  EXPECT_EQ(trim_unicode_space("  a b  "), "a b");
  EXPECT_EQ(trim_unicode_space("\u2003x\u2028"), "x");
  // A byte that is not valid UTF-8 is neither a space nor a reason to give up: the spaces around
  // it go and the byte stays.
  EXPECT_EQ(trim_unicode_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode_space("中文 "), "中文");
}

}  // namespace
}  // namespace tovi::test
