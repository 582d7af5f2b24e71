/*
 * Tries the path helpers in two groups. The first works on text alone: path_slash_form,
 * rebase_path and same_location get Windows and Linux spellings as plain strings, so no such drive
 * or share has to exist. The second uses a fixture that builds a real folder with a symlink beside
 * it, because normalize_path and same_path resolve links on disk.
 */
#include "shared/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Only separators and the long-path prefix change: the UNC form keeps its two leading slashes,
// while letter case, doubled slashes and a trailing slash stay as they were.
TEST(PathSlashFormTest, TurnsWindowsSpellingsIntoSlashes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(\\?\UNC\srv\s\x)", "//srv/s/x"},
      {R"(\\?\D:\Photos\a.png)", "D:/Photos/a.png"},
      {R"(D:\Photos\A.png)", "D:/Photos/A.png"},
      {R"(\\srv\share\x)", "//srv/share/x"},
      {"/data//lib/", "/data//lib/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(path_slash_form(c.in), c.out) << c.in;
}

// A match has to end at a separator: D:\Photos2 begins with the letters of d:/photos yet gives
// nullopt, while the root itself maps to the new root alone. What follows the old root is joined
// with single slashes, so a//b/ ends up as /new/a/b, and the new root keeps its own backslashes.
TEST(RebasePathTest, MovesStoredPathsToANewRoot) {
  struct Case {
    const char* path;
    const char* old_root;
    const char* new_root;
    std::optional<std::string> out;
  } cases[] = {
      // Windows libraries: drive letters compare without case, the prefix
      // forms and backslashes are only spellings.
      {R"(D:\Photos\a.png)", "d:/photos/", "/mnt/pics", "/mnt/pics/a.png"},
      {R"(\\?\D:\Photos\sub\a.png)", R"(D:\Photos)", "/mnt/pics", "/mnt/pics/sub/a.png"},
      {R"(D:\Photos\a.png)", "d:/photos/", R"(E:\Pics)", R"(E:\Pics/a.png)"},
      {R"(D:\Photos2\a.png)", "d:/photos/", "/mnt/pics", std::nullopt},
      {R"(D:\Photos)", "d:/photos/", "/mnt/pics", "/mnt/pics"},
      {R"(\\?\UNC\srv\share\x.png)", "//SRV/share", "/mnt/s", "/mnt/s/x.png"},
      // Linux roots compare exactly.
      {"/DATA/lib/x", "/data/lib", "/new", std::nullopt},
      {"/data/lib/x", "/data/lib", "/new", "/new/x"},
      {"/data/lib/x", "/data/lib///", "/new/", "/new/x"},
      {"/data/lib/a//b/", "/data/lib", "/new", "/new/a/b"},
      {"/data/library/x", "/data/lib", "/new", std::nullopt},
      {"/data", "/data/lib", "/new", std::nullopt},
      // The root folder as old root.
      {"/data/lib", "/", "/new", "/new/data/lib"},
      {"", "", "/new", "/new"},
      {"relative/x", "", "/new", std::nullopt},
      // A prefix that ends inside a multi-byte character is no prefix.
      {"/data/\xC3\xA9/x", "/data/\xC3", "/new", std::nullopt},
      {"/data/\xC3\xA9/x", "/data/\xC3\xA9", "/new", "/new/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rebase_path(c.path, c.old_root, c.new_root), c.out) << c.path << " | " << c.old_root;
  }
}

// A drive letter makes the whole comparison ignore case, whereas /data/Lib and /data/lib differ;
// trailing separators count for nothing in either form.
TEST(SameLocationTest, ComparesByText) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"(C:\Lib\)", "c:/lib", true},      {R"(C:\Lib\x)", R"(C:\Lib)", false}, {R"(\\?\C:\Lib)", "C:/Lib", true},
      {"/data/lib//", "/data/lib", true},  {"/data/lib", "/data/lib/", true},   {"/data/Lib", "/data/lib", false},
      {"/data/lib/x", "/data/lib", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_location(c.a, c.b), c.same) << c.a << " | " << c.b;
}

class PathsOnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself sit behind a symlink; without its canonical form the
    // expected paths built from root_ would not equal the resolved results.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "real" / "sub");
    test::write_file(root_ / "real" / "f.png", "x");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
  }
  test::TempDir dir_;
  fs::path root_;
};

// Missing parts cannot be resolved, so they are added unchanged to the deepest resolved folder:
// link/missing/New.PNG becomes real/missing/New.PNG, capitals included.
TEST_F(PathsOnDiskTest, NormalFormResolvesLinksAndKeepsTheMissingTail) {
  struct Case {
    fs::path in;
    fs::path out;
  } cases[] = {
      {root_ / "link" / "f.png", root_ / "real" / "f.png"},
      {root_ / "real" / "." / "sub" / ".." / "f.png", root_ / "real" / "f.png"},
      {root_ / "link" / "missing" / "New.PNG", root_ / "real" / "missing" / "New.PNG"},
      {root_ / "link" / "sub" / "", root_ / "real" / "sub"},
      // ".." is applied to the spelling before links are resolved.
      {root_ / "link" / ".." / "real" / "f.png", root_ / "real" / "f.png"},
      {"/../../" / root_.relative_path() / "real", root_ / "real"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}

// The result stays relative, with no working folder put in front of it.
TEST_F(PathsOnDiskTest, NormalFormOfAPathWithoutAnyExistingAncestorIsItsLexicalForm) {
  EXPECT_EQ(normalize_path("no-such-dir-here/./a/../b"), fs::path("no-such-dir-here/b"));
  EXPECT_EQ(normalize_path(""), fs::path(""));
}

// Neither missing.png exists, yet that pair is equal because the folders in front resolve to the
// same place.
TEST_F(PathsOnDiskTest, SamePathFollowsLinksButNotLetterCase) {
  struct Case {
    fs::path a;
    fs::path b;
    bool same;
  } cases[] = {
      {root_ / "link" / "f.png", root_ / "real" / "f.png", true},
      {root_ / "real" / ".." / "real" / "." / "f.png", root_ / "real" / "f.png", true},
      {root_ / "link" / "missing.png", root_ / "real" / "missing.png", true},
      {root_ / "link" / "F.png", root_ / "real" / "f.png", false},
      {root_ / "real" / "sub" / "f.png", root_ / "real" / "f.png", false},
      {"/", "/", true},
      {"/", root_, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " | " << c.b;
}

}  // namespace
}  // namespace tovi
