/*
 * Moves, checks and flushes real files in temporary folders, then compares both the returned
 * status and what is left on disk. A refused move must leave the source under its old name with
 * its content, so the failure cases read it again afterwards. The check of a move target is tested
 * without moving anything, by the path it returns or its exact message.
 */
#include "shared/platform_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(MoveFileWriteThroughTest, MovesAFileOrAFolderToAFreeName) {
  test::TempDir dir;
  write_file(dir / "a.png", "content");
  auto st = move_file_write_through(dir / "a.png", dir / "b.png");
  ASSERT_TRUE(st.ok()) << st.error().joined();
  EXPECT_FALSE(fs::exists(dir / "a.png"));
  EXPECT_EQ(read_file(dir / "b.png"), "content");

  // The file sits two levels down to show that the whole tree moves. The target's parent is made
  // first because a move into a missing folder is refused.
  fs::create_directories(dir / "stage" / "inner");
  write_file(dir / "stage" / "inner" / "x", "1");
  fs::create_directory(dir / "target");
  st = move_file_write_through(dir / "stage", dir / "target" / "published");
  ASSERT_TRUE(st.ok()) << st.error().joined();
  EXPECT_EQ(read_file(dir / "target" / "published" / "inner" / "x"), "1");
  EXPECT_FALSE(fs::exists(dir / "stage"));
}

TEST(MoveFileWriteThroughTest, NeverReplacesAnExistingTarget) {
  test::TempDir dir;
  write_file(dir / "a.png", "new");
  write_file(dir / "b.png", "old");
  auto st = move_file_write_through(dir / "a.png", dir / "b.png");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(read_file(dir / "a.png"), "new");
  EXPECT_EQ(read_file(dir / "b.png"), "old");

  // A dangling link is an existing name too.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // fs::exists follows links and would call this name free, so a check built on it would miss the
  // link.
  EXPECT_FALSE(move_file_write_through(dir / "a.png", dir / "dangling").ok());
  EXPECT_EQ(read_file(dir / "a.png"), "new");
}

TEST(MoveFileWriteThroughTest, RefusesAMissingSourceOrFolder) {
  test::TempDir dir;
  EXPECT_FALSE(move_file_write_through(dir / "missing", dir / "x").ok());
  write_file(dir / "a", "1");
  EXPECT_FALSE(move_file_write_through(dir / "a", dir / "no-folder" / "x").ok());
  EXPECT_TRUE(fs::exists(dir / "a"));
}

TEST(MoveFileWriteThroughTest, DoesNotCopyAcrossVolumes) {
  test::TempDir dir;
  const fs::path other = "/dev/shm";
  struct stat a, b;
  // The device numbers are read only once both stat calls have succeeded. On a single device the
  // move would be an ordinary rename and prove nothing, hence the skip.
  if (::stat(dir.path().c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second volume at /dev/shm";
  write_file(dir / "a.png", "content");
  const fs::path target = other / ("tovi-move-test-" + std::to_string(::getpid()));
  auto st = move_file_write_through(dir / "a.png", target);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(read_file(dir / "a.png"), "content");
}

TEST(CheckMoveTargetTest, ResolvesTheParentAndKeepsTheName) {
  test::TempDir dir;
  // The expected paths start from the canonical folder, or a link above the temporary folder would
  // make them differ from the resolved result.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");

  // Only the parent is resolved: link/Name.PNG becomes real/Name.PNG with its case kept, while
  // link itself stays link although it points to a folder. A trailing slash is dropped, and an
  // input ending in .. has no usable name.
  struct Case {
    fs::path in;
    const char* error;  // nullptr: success with `out`
    fs::path out;
  } cases[] = {
      {root / "link" / "Name.PNG", nullptr, root / "real" / "Name.PNG"},
      {root / "link" / "sub/", nullptr, root / "real" / "sub"},
      {root / "link", nullptr, root / "link"},
      {"", "文件移动缺少有效文件名", {}},
      {"/", "文件移动缺少有效文件名", {}},
      {root / "real" / "..", "文件移动缺少有效文件名", {}},
  };
  for (const auto& c : cases) {
    auto got = check_move_target(c.in);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message, c.error) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().joined();
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  // The parent must exist.
  EXPECT_FALSE(check_move_target(root / "missing" / "x").ok());
}

TEST(SyncTest, FlushesFilesAndFoldersAndReportsMissingOnes) {
  test::TempDir dir;
  write_file(dir / "a", "1");
  EXPECT_TRUE(sync_file(dir / "a").ok());
  EXPECT_TRUE(sync_folder(dir.path()).ok());
  EXPECT_FALSE(sync_file(dir / "missing").ok());
  EXPECT_FALSE(sync_folder(dir / "a").ok());
}

}  // namespace
}  // namespace tovi
