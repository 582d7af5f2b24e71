// Library files going out of the desktop program: originals exported into
// a folder, and a share that this system cannot offer. The clipboard,
// drag-out and reveal need a display: asset_files_out_display_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "desktop/native_media.h"
#include "desktop/shell_transfer.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// A source file of its own folder (so that several can share a name),
// holding `content`.
fs::path source_file(const test::TempDir& dir, const std::string& name, const std::string& content) {
  // The counter runs on for the whole process instead of starting again with each test, so two
  // sources called a.png get different folders and the second doesn't overwrite the first.
  static int folder = 0;
  const fs::path path = dir / ("src" + std::to_string(++folder)) / name;
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
  return path;
}

// Each case fills an output folder, exports into it and then compares the whole folder, names and
// contents, with what should be there.
TEST(ExportOriginalsTest, EachFileTakesTheFirstFreeNameAndWhatWasThereStays) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> existing;
    std::vector<std::pair<std::string, std::string>> sources;  // name, content
    std::map<std::string, std::string> written;
  };
  // The number goes before the extension and counts up until a name is free: with a.png and a
  // (1).png taken, the new file becomes a (2).png.
  const Case cases[] = {
      {"a.png and a (1).png are there",
       {{"a.png", "old"}, {"a (1).png", "old 1"}},
       {{"a.png", "new"}},
       {{"a (2).png", "new"}}},
      {"two a.png in one call",
       {},
       {{"a.png", "first"}, {"a.png", "second"}},
       {{"a.png", "first"}, {"a (1).png", "second"}}},
      {"no extension", {{"README", "old"}}, {{"README", "new"}}, {{"README (1)", "new"}}},
      {"a name of a dot and letters only", {{".hidden", "old"}}, {{".hidden", "new"}}, {{".hidden (1)", "new"}}},
      {"the last dot splits", {{"clip.tar.gz", "old"}}, {{"clip.tar.gz", "new"}}, {{"clip.tar (1).gz", "new"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    for (const auto& [name, content] : c.existing) test::write_file(out / name, content);
    // The order matters: of two sources with one name, the earlier keeps the plain name and the
    // later gets the number.
    std::vector<fs::path> paths;
    for (const auto& [name, content] : c.sources) paths.push_back(source_file(dir, name, content));

    auto written = export_originals(paths, out);
    ASSERT_TRUE(written) << written.error().joined();
    EXPECT_EQ(*written, paths.size());
    std::map<std::string, std::string> expected = c.existing;
    // insert leaves a key that is already present alone, so the old content stays the expected one
    // for every name that was there before.
    expected.insert(c.written.begin(), c.written.end());
    std::map<std::string, std::string> found;
    for (const auto& name : test::names_in(out)) found[name] = test::read_file(out / name);
    // Comparing whole maps also catches an extra file or an old one that was overwritten.
    EXPECT_EQ(found, expected);
  }
}

TEST(ExportOriginalsTest, AFailureRemovesOnlyTheFilesThisCallWrote) {
  test::TempDir dir;
  const fs::path a = source_file(dir, "a.png", "a");
  const fs::path b = source_file(dir, "b.png", "b");
  const fs::path folder = dir / "a folder";
  fs::create_directories(folder);
  const fs::path link = dir / "link.png";
  // The link's target exists and can be read, so the refusal comes from the path being a link and
  // not from a missing file.
  fs::create_symlink(a, link);
  struct Case {
    const char* name;
    std::vector<fs::path> paths;
    std::string error;
  };
  // The bad path comes last in each list, so files exported ahead of it, such as a (1).png and
  // b.png, would show up if they were left behind.
  const Case cases[] = {
      {"the third cannot be read", {a, b, dir / "gone.png"}, "无法读取原文件: No such file or directory"},
      {"a link to a file", {a, b, link}, "无法导出文件夹"},
      {"a folder", {a, folder}, "无法导出文件夹"},
      {"no file name", {a, dir / "src1" / ".."}, "素材文件名无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    test::write_file(out / "a.png", "kept");
    auto written = export_originals(c.paths, out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().joined(), c.error);
    // Only the file that was there before; its content untouched.
    EXPECT_EQ(test::names_in(out), std::vector<std::string>{"a.png"});
    EXPECT_EQ(test::read_file(out / "a.png"), "kept");
    // The next case starts from a new folder, so leftovers of one case can't affect another.
    fs::remove_all(out);
  }
}

TEST(ExportOriginalsTest, OneToAThousandFilesAreTaken) {
  test::TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directories(out);
  const fs::path a = source_file(dir, "a.txt", "a");
  // The two counts lie just outside the accepted range, and both must fail before anything is
  // written.
  for (const size_t count : {size_t{0}, size_t{1001}}) {
    SCOPED_TRACE(count);
    // One path repeated is enough, since repeats count as separate files and are not merged.
    auto written = export_originals(std::vector<fs::path>(count, a), out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().joined(), "请选择至多 1000 个素材");
    EXPECT_TRUE(test::names_in(out).empty());
  }
  auto written = export_originals(std::vector<fs::path>(1000, a), out);
  ASSERT_TRUE(written) << written.error().joined();
  EXPECT_EQ(*written, 1000u);
  EXPECT_EQ(test::names_in(out).size(), 1000u);
  // The first copy is a.txt and the numbered ones start at 1, so the thousandth is a (999).txt.
  EXPECT_TRUE(fs::exists(out / "a (999).txt"));
}

TEST(ShareTest, AShareTakesOneToAHundredFiles) {
  for (const size_t count : {size_t{0}, size_t{101}}) {
    // The test doesn't create this file; what decides here is the number of paths, repeats
    // included.
    auto share = begin_share(std::vector<fs::path>(count, "/library/a.png"));
    ASSERT_FALSE(share);
    EXPECT_EQ(share.error().joined(), "每次最多分享 100 个素材");
  }
  auto share = begin_share(std::vector<fs::path>(100, "/library/a.png"));
  ASSERT_TRUE(share);
  EXPECT_EQ(share->paths.size(), 100u);
}

}  // namespace
}  // namespace tovi
