// tovi-recycle as the core starts it: every refusal before anything moves,
// links anywhere from the staging area down refused, --check-path leaving
// the file alone, and --quarantine moving the file into the freedesktop
// trash of a temporary XDG_DATA_HOME (with its .trashinfo), or leaving it
// where it is when no trash can take it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

// Runs the built helper as a child process and judges it by exit code, both output streams and
// what is left on disk. Each test builds a Staging, whose one temporary folder holds the staged
// file and the data home handed to the child. Calls go through recycle(), which adds the program
// name and the environment. A missing Trash folder is the sign that nothing was moved, so the
// fixture must not create one.
const std::string kHelper = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-recycle";

// The data home has no default, because with XDG_DATA_HOME unset the freedesktop rule falls back
// to the user's own ~/.local/share and a test could fill a real trash.
ProcessResult recycle(const std::vector<std::string>& args, const fs::path& xdg) {
  std::vector<std::string> argv{kHelper};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, {{"XDG_DATA_HOME", xdg.string()}});
}

// A staging area with one staged file, and a private trash.
struct Staging {
  // Area and data home both lie below this folder, so a move into the trash stays inside one
  // temporary tree.
  test::TempDir dir;
  fs::path area;
  fs::path file;
  fs::path xdg;

  explicit Staging(const std::string& area_name = "recoverable-files") {
    // Resolving links in the temporary path first keeps the spelling equal to the one expected
    // later in the Path= line.
    area = fs::canonical(dir.path()) / "lib" / area_name;
    // The depth matters: batch folder, asset folder, file. The link test counts these levels
    // upwards from the file.
    file = area / "1700000000000-42-00000000000000000007" / "12" / "shot.png";
    test::write_file(file, "staged bytes");
    xdg = fs::canonical(dir.path()) / "xdg";
    fs::create_directories(xdg);
  }
};

TEST(RecycleHelperTest, RefusesEverythingButAStagedFileBeforeTouchingIt) {
  Staging s;
  const std::string area = s.area.string();
  const std::string batch = area + "/1700000000000-42-00000000000000000007";
  // A folder whose path has the right shape, so only the check for a regular file can refuse it.
  // loose.png is the reverse: a real file at the wrong depth.
  fs::create_directories(batch + "/12/folder.png");
  test::write_file(s.area / "loose.png", "x");
  // The cases go from argument count to absolute paths, area name, containment, path shape and
  // file kind, each breaking one rule. Asset 18446744073709551616 is 2^64, one more than 64 bits
  // hold, and Recoverable-files differs from the accepted name only in case.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "缺少合法的待撤回目录和文件路径"},
      {{"--quarantine", area}, "缺少合法的待撤回目录和文件路径"},
      {{"--quarantine", area, s.file.string(), "extra"}, "缺少合法的待撤回目录和文件路径"},
      {{"--Quarantine", area, s.file.string()}, "缺少合法的待撤回目录和文件路径"},
      {{"--quarantine", "lib/recoverable-files", s.file.string()}, "回收目录和待回收文件必须是绝对路径"},
      {{"--quarantine", area, "recoverable-files/1/2/x.png"}, "回收目录和待回收文件必须是绝对路径"},
      {{"--quarantine", s.area.parent_path().string() + "/Recoverable-files", s.file.string()},
       "只能回收 ToviDesign 的待撤回文件"},
      {{"--quarantine", s.area.parent_path().string(), s.file.string()}, "只能回收 ToviDesign 的待撤回文件"},
      {{"--quarantine", s.dir.path().string() + "/other/recoverable-files", s.file.string()},
       "文件不在指定的待撤回目录"},
      {{"--quarantine", area, area + "/loose.png"}, "待撤回文件路径不符合资料库的批次和素材记录"},
      {{"--quarantine", area, batch + "/12/x/shot.png"}, "待撤回文件路径不符合资料库的批次和素材记录"},
      {{"--quarantine", area, batch + "/0/shot.png"}, "待撤回文件路径不符合资料库的批次和素材记录"},
      {{"--quarantine", area, batch + "/-3/shot.png"}, "待撤回文件路径不符合资料库的批次和素材记录"},
      {{"--quarantine", area, batch + "/12a/shot.png"}, "待撤回文件路径不符合资料库的批次和素材记录"},
      {{"--quarantine", area, batch + "/18446744073709551616/shot.png"}, "待撤回文件路径不符合资料库的批次和素材记录"},
      {{"--quarantine", area, area + "/17000x/12/shot.png"}, "待撤回文件路径不符合资料库的批次和素材记录"},
      {{"--quarantine", area, batch + "/12/.."}, "待撤回文件路径不符合资料库的批次和素材记录"},
      {{"--quarantine", area, batch + "/12/folder.png"}, "待撤回项目无法确认是资料库暂存的文件"},
      {{"--check-path", area, batch + "/12/folder.png"}, "待撤回项目无法确认是资料库暂存的文件"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = recycle(c.args, s.xdg);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.err, std::string(c.message) + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Checking once after the loop is enough: no case puts the file back, so a move by any of them
  // would show here.
  EXPECT_EQ(test::read_file(s.file), "staged bytes");
  EXPECT_FALSE(fs::exists(s.xdg / "Trash"));
}

// Batch names may be any mix of digits and dashes, even dashes alone. The asset may carry a plus
// sign and reach 18446744073709551615, one below the value refused above.
TEST(RecycleHelperTest, AcceptsEveryValidBatchAndAssetSpelling) {
  Staging s;
  for (const char* below : {"---/1/a.png", "1-2/+5/a.png", "007/18446744073709551615/a b.png"}) {
    const fs::path file = s.area / below;
    test::write_file(file, "x");
    const ProcessResult r = recycle({"--check-path", s.area.string(), file.string()}, s.xdg);
    EXPECT_EQ(r.exit_code, 0) << below << ": " << r.err;
    EXPECT_TRUE(fs::exists(file));
  }
}

TEST(RecycleHelperTest, RefusesALinkAnywhereFromTheAreaDown) {
  struct Case {
    const char* name;
    int link_level;  // 0 area, 1 batch folder, 2 asset folder, 3 file
  } cases[] = {{"area", 0}, {"batch folder", 1}, {"asset folder", 2}, {"file", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh area for each level, since the link replaces part of the tree.
    Staging s;
    // Replace one level with a link to a copy of it elsewhere.
    fs::path level = s.file;
    // With link_level 1 the loop runs for up = 3 and 2, dropping shot.png and then 12, which
    // leaves the batch folder.
    for (int up = 3; up > c.link_level; --up) level = level.parent_path();
    const fs::path aside = s.dir.path() / "aside";
    // Moving the level aside and linking back keeps s.file readable under its old path, so the
    // refusal must come from the link and not from a missing file.
    fs::rename(level, aside);
    fs::create_symlink(aside, level);
    for (const char* mode : {"--check-path", "--quarantine"}) {
      const ProcessResult r = recycle({mode, s.area.string(), s.file.string()}, s.xdg);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "待撤回路径含链接，已保留原文件\n");
    }
    EXPECT_EQ(test::read_file(s.file), "staged bytes");
    EXPECT_FALSE(fs::exists(s.xdg / "Trash"));
  }
}

TEST(RecycleHelperTest, ALinkAboveTheAreaIsAllowed) {
  Staging s;
  const fs::path via = s.dir.path() / "via-link";
  // The link stands for the area's parent, one level above where links start to be refused.
  fs::create_symlink(s.area.parent_path(), via);
  const fs::path area = via / "recoverable-files";
  // lexically_relative works on the text alone, so the new path still runs through the link.
  const fs::path file = area / s.file.lexically_relative(s.area);
  const ProcessResult r = recycle({"--quarantine", area.string(), file.string()}, s.xdg);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Looks at the real location, to show that the staged file itself left and not just the linked
  // spelling.
  EXPECT_FALSE(fs::exists(s.file));
  EXPECT_EQ(test::read_file(s.xdg / "Trash/files/shot.png"), "staged bytes");
}

TEST(RecycleHelperTest, CheckPathLeavesTheFileAndQuarantineMovesItIntoTheTrash) {
  // Both accepted area names go through the same two steps; the check must come first, as the
  // quarantine removes the file it needs.
  for (const char* area_name : {"recoverable-files", ".ToviDesign-待撤回"}) {
    SCOPED_TRACE(area_name);
    Staging s(area_name);
    ProcessResult r = recycle({"--check-path", s.area.string(), s.file.string()}, s.xdg);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::exists(s.file));

    r = recycle({"--quarantine", s.area.string(), s.file.string()}, s.xdg);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(s.file));
    EXPECT_TRUE(fs::is_directory(s.file.parent_path()));  // only the file leaves
    EXPECT_EQ(test::read_file(s.xdg / "Trash/files/shot.png"), "staged bytes");
    const std::string info = test::read_file(s.xdg / "Trash/info/shot.png.trashinfo");
    // rfind with position 0 is a starts-with test: the header must open the file.
    EXPECT_EQ(info.rfind("[Trash Info]\n", 0), 0u) << info;
    EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
    // The trash format percent-encodes Path, so the plain path can be searched for only under the
    // ASCII area name.
    if (std::string(area_name) == "recoverable-files") {
      EXPECT_NE(info.find("Path=" + s.file.string() + "\n"), std::string::npos) << info;
    }
  }
}

// Without a usable trash the file is never deleted for good: it stays.
TEST(RecycleHelperTest, WithoutATrashTheFileStaysStaged) {
  Staging s;
  // A regular file as the parent of the data home makes creating any folder below it fail,
  // whatever rights the user has.
  test::write_file(s.dir.path() / "not-a-folder", "x");
  const ProcessResult r =
      recycle({"--quarantine", s.area.string(), s.file.string()}, s.dir.path() / "not-a-folder" / "xdg");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(test::read_file(s.file), "staged bytes");
}

TEST(RecycleHelperTest, AMissingFileIsASystemError) {
  Staging s;
  // The folder exists and the path has a valid shape, so the call gets past the path rules and
  // fails on the file system's own error.
  const fs::path gone = s.file.parent_path() / "gone.png";
  const ProcessResult r = recycle({"--quarantine", s.area.string(), gone.string()}, s.xdg);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "系统操作失败: No such file or directory\n");
}

}  // namespace
}  // namespace tovi
