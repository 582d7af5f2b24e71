#include "core/runtime/platform_volumes.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(VolumeTest, NamesAndComparisons) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  const auto name = volume_name(dir.path());
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(std::regex_match(*name, std::regex("dev:[0-9]+:[0-9]+")));

  struct stat st;
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(*name, "dev:" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));

  // A path that does not exist yet takes its nearest existing ancestor's volume.
  EXPECT_EQ(volume_name(dir / "a" / "not" / "yet" / "there.png"), name);
  EXPECT_TRUE(same_volume(dir / "a", dir / "a" / "b"));
  EXPECT_TRUE(same_volume(dir / "a" / "new.png", dir.path()));
  EXPECT_FALSE(same_volume("/proc/self", dir.path()));
  EXPECT_FALSE(same_volume("", dir.path()));
  EXPECT_FALSE(volume_name("").has_value());

  // A relative path is taken from the current folder.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(volume_name("a/missing"), name);
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
}  // namespace tovi
