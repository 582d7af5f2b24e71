// The move that brings a tool's output into the library: a rename where
// one can do it, else a flushed copy into a new file; never over a file
// that is already there.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/toolbox/toolbox_import.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(ToolImport, MoveFileRenamesOrCopiesButNeverReplaces) {
  TempDir dir;
  write_file(dir / "a.png", "pixels");
  ASSERT_TRUE(move_file(dir / "a.png", dir / "b.png").ok());
  EXPECT_FALSE(fs::exists(dir / "a.png"));
  EXPECT_EQ(read_file(dir / "b.png"), "pixels");

  write_file(dir / "c.png", "other");
  EXPECT_FALSE(move_file(dir / "c.png", dir / "b.png").ok());
  EXPECT_EQ(read_file(dir / "b.png"), "pixels");
  EXPECT_EQ(read_file(dir / "c.png"), "other");

  // Another volume: the copy road leaves the source for its work folder.
  const fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm)) GTEST_SKIP() << "no second volume here";
  const fs::path source = shm / ("tovi-move-" + std::to_string(::getpid()) + ".png");
  write_file(source, "far pixels");
  const auto moved = move_file(source, dir / "far.png");
  EXPECT_TRUE(moved.ok()) << (moved ? "" : moved.error().joined());
  EXPECT_EQ(read_file(dir / "far.png"), "far pixels");
  EXPECT_TRUE(fs::exists(source));
  EXPECT_FALSE(move_file(source, dir / "b.png").ok());
  EXPECT_EQ(read_file(dir / "b.png"), "pixels");
  fs::remove(source);
}

}  // namespace
}  // namespace tovi
