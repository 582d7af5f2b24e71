// Trash of files on another volume than the library, on a real second file
// system: the test runs itself again inside a private user and mount
// namespace and mounts a tmpfs there, so nothing outside the test sees it.
// Files there are staged beside themselves (never copied across volumes),
// come back on undo, and a purge never loses them, whether or not a trash
// on that volume takes them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/core/runtime/journal_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInsideNamespace = "TOVI_TEST_PRIVATE_MOUNTS";

dev_t device_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_dev;
}

// Runs the test again in a private namespace and answers that run; none
// when this already is that run.
std::optional<test::ProcessResult> rerun_in_private_namespace(const std::string& test_name) {
  if (::getenv(kInsideNamespace)) return std::nullopt;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  return test::run_process({"unshare", "--user", "--map-root-user", "--mount", self, "--gtest_filter=" + test_name},
                           {{kInsideNamespace, "1"}});
}

struct TmpfsMount {
  fs::path where;
  bool mounted = false;
  explicit TmpfsMount(const fs::path& path) : where(path) {
    fs::create_directories(where);
    mounted = ::mount("tovi-test", where.c_str(), "tmpfs", 0, "size=16m") == 0;
  }
  ~TmpfsMount() {
    if (mounted) ::umount2(where.c_str(), MNT_DETACH);
  }
};

TEST(TrashOtherVolumeTest, StagesBesideTheFileAndNeverLosesIt) {
  if (auto run = rerun_in_private_namespace("TrashOtherVolumeTest.StagesBesideTheFileAndNeverLosesIt")) {
    if (run->out.find("[ RUN      ]") == std::string::npos) GTEST_SKIP() << "no private mount namespace: " << run->err;
    EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
    return;
  }
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  TmpfsMount other(root / "other");
  ASSERT_TRUE(other.mounted) << std::strerror(errno);
  ASSERT_NE(device_of(root / "other"), device_of(root));
  fs::create_directories(root / "files");
  fs::create_directories(root / "xdg");
  ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  fs::create_directories(root / "lib/resources/native/bin");
  fs::create_symlink(fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-recycle",
                     root / "lib/resources/native/bin/tovi-recycle");

  test::LibraryService lib(root / "lib");
  const int64_t x = test::add_test_asset(lib.state, root / "other/x.png", "X");
  const int64_t y = test::add_test_asset(lib.state, root / "other/y.png", "Y");
  const int64_t z = test::add_test_asset(lib.state, root / "files/z.png", "Z");
  const auto before_other = test::files_by_hash(root / "other");

  EXPECT_EQ(lib.result("trash", Json::array({Json::array({x, y, z})})), 3);
  const std::string batch = lib.rows("SELECT DISTINCT batch FROM native_removed")[0]["batch"];
  const fs::path beside = root / "other/.ToviDesign-待撤回";
  const auto staged = [&](int64_t id) {
    return lib.rows("SELECT dest FROM native_removed WHERE id=?", {id})[0]["dest"].get<std::string>();
  };
  EXPECT_EQ(staged(x), (beside / batch / std::to_string(x) / "x.png").string());
  EXPECT_EQ(staged(y), (beside / batch / std::to_string(y) / "y.png").string());
  EXPECT_EQ(staged(z), (root / "lib/recoverable-files" / batch / std::to_string(z) / "z.png").string());
  EXPECT_EQ(device_of(staged(x)), device_of(root / "other"));
  EXPECT_EQ(test::read_file(staged(y)), "Y");
  // One batch folder beside the files, one folder per asset in it.
  int batches = 0;
  for (const auto& e : fs::directory_iterator(beside)) batches += e.is_directory() ? 1 : 0;
  EXPECT_EQ(batches, 1);

  EXPECT_EQ(lib.result("undoTrash", Json::array()), 3);
  for (const auto& [path, hash] : before_other) EXPECT_EQ(test::files_by_hash(root / "other")[path], hash) << path;
  EXPECT_EQ(test::read_file(root / "files/z.png"), "Z");

  // Purged from the second volume: into a trash on that volume if one takes
  // it, else it stays staged - never anywhere else and never gone.
  EXPECT_EQ(lib.result("trash", Json::array({Json::array({x})})), 1);
  const std::string staged_x = staged(x);
  const Json purged = lib.result("purgeTrash", Json::array({Json::array({x})}));
  int copies = 0;
  std::string where;
  for (const auto& [path, hash] : test::files_by_hash(root / "other"))
    if (hash == test::sha_of("X")) ++copies, where = path;
  EXPECT_EQ(copies, 1);
  if (purged == 0) {
    EXPECT_EQ(where, staged_x);
    EXPECT_EQ(lib.count("SELECT missing FROM assets WHERE id=?", {x}), 2);
  } else {
    EXPECT_NE(where.find("/other/.Trash"), std::string::npos) << where;
    EXPECT_EQ(lib.count("SELECT missing FROM assets WHERE id=?", {x}), 3);
  }
}

}  // namespace
}  // namespace tovi
