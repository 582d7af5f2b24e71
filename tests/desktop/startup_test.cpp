// Start-up's own decisions: where the resources and tovi-core are, and
// which folders the run uses.
#include "desktop/library_location.h"
#include "desktop/resource_paths.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// The file is empty, which is enough here: locate_core is tested on where a file lies, not on what
// it holds.
void make_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  test::write_file(path, "");
}

TEST(StartupTest, LocateCoreFindsTheRootAndTheCore) {
  struct Case {
    const char* name;
    std::vector<const char*> dirs;
    std::vector<const char*> files;
    const char* root;
    const char* core;
  };
  // The root is the folder that holds ui, and the program's own folder wins over resources.
  // Without any ui it is also the program's folder. The core is looked for in native/bin under the
  // root before tovi-core beside the program, as the second row shows by providing both.
  const Case cases[] = {
      {"ui beside the program", {"ui", "resources/ui"}, {"native/bin/tovi-core"}, "", "native/bin/tovi-core"},
      {"ui in resources",
       {"resources/ui"},
       {"resources/native/bin/tovi-core", "tovi-core"},
       "resources",
       "resources/native/bin/tovi-core"},
      {"no ui at all", {}, {"native/bin/tovi-core"}, "", "native/bin/tovi-core"},
      {"core beside the program", {"resources/ui"}, {"tovi-core"}, "resources", "tovi-core"},
      // A folder of that name is no program.
      {"core is a folder", {"ui", "native/bin/tovi-core"}, {"tovi-core"}, "", "tovi-core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    for (auto d : c.dirs) fs::create_directories(dir / d);
    for (auto f : c.files) make_file(dir / f);
    auto located = locate_core(dir.path());
    ASSERT_TRUE(located) << located.error().joined();
    // An empty root stands for the program folder itself. It needs its own branch because joining
    // an empty path adds a trailing separator, and the result would compare unequal to dir.path().
    EXPECT_EQ(located->root, *c.root ? dir / c.root : dir.path());
    EXPECT_EQ(located->core_exe, dir / c.core);
  }
}

TEST(StartupTest, LocateCoreFollowsLinksAndFailsWithoutACore) {
  test::TempDir dir;
  fs::create_directories(dir / "ui");
  auto missing = locate_core(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "找不到 tovi-core，请重新安装完整的 ToviDesign 安装包");
  make_file(dir / "elsewhere" / "core");
  fs::create_directories(dir / "native" / "bin");
  fs::create_symlink(dir / "elsewhere" / "core", dir / "native" / "bin" / "tovi-core");
  auto linked = locate_core(dir.path());
  ASSERT_TRUE(linked);
  // The link is followed to check that a file is there, but the path returned is the link's own,
  // not its target's.
  EXPECT_EQ(linked->core_exe, dir / "native" / "bin" / "tovi-core");
}

// One variable sets both the library and the state folder, and both functions must refuse a bad
// value with the same text. The absolute path is not created by the test, so it is accepted by its
// form.
TEST(StartupTest, TheDataFolderOverrideDecidesBothFolders) {
  struct Case {
    const char* value;
    const char* error;  // empty: the value is used
  };
  const Case cases[] = {
      {"/srv/tovi-library", ""},
      {"relative/library", "TOVI_DATA_DIR 必须是明确的绝对路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    test::ScopedEnv env("TOVI_DATA_DIR", c.value);
    auto state_dir = resolve_state_dir();
    auto location = resolve_library_location();
    if (*c.error) {
      ASSERT_FALSE(state_dir);
      ASSERT_FALSE(location);
      EXPECT_EQ(state_dir.error().message, c.error);
      EXPECT_EQ(location.error().message, c.error);
      // The results hold errors here, so the value checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(state_dir);
    ASSERT_TRUE(location);
    EXPECT_EQ(*state_dir, c.value);
    EXPECT_EQ(location->library_dir, c.value);
    EXPECT_EQ(location->state_dir, c.value);
    // A folder given by the variable leaves nothing to ask the user at first use.
    EXPECT_FALSE(location->needs_first_use_choice);
    EXPECT_FALSE(location->packaged);
  }
}

}  // namespace
}  // namespace tovi
