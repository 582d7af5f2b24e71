// Removing models in two phases (deactivated at once, files deleted until
// it succeeds), a deletion that fails standing in for a file another
// program holds open, library copies that must not delete the original's
// files, and the status queries beside damaged versions.
#include "core/models/model_removal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/models/models.h"
#include "tests/core/models/model_fixtures.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

// The second model shows that removal is confined to one id. The versions folder itself stays, as
// does the removal row with pending=0, which records that the user removed the model. With nothing
// selected, verify_active_model succeeds with an empty value instead of an error. The second
// removal finds nothing left to delete and still succeeds.
TEST(ModelRemoval, DeactivatesThenDeletesEveryVersionAndCanBeRepeated) {
  StoreLibrary lib;
  const fs::path first = lib.install("erase", "rev1", "one");
  const fs::path second = lib.install("erase", "rev2", "two");
  lib.install("cutout", "rev1", "other model");
  ASSERT_TRUE(remove_model(lib.store, "erase").ok());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::is_directory(lib.root / "erase" / "versions"));
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_versions WHERE model_id='erase'"), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_selection WHERE model_id='erase'"), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_removals WHERE model_id='erase' AND pending=0"), 1);
  EXPECT_EQ(lib.job("erase").state, "removed");
  EXPECT_TRUE(model_removal_recorded(lib.store, "erase").value());
  EXPECT_FALSE(verify_active_model(lib.store, "erase").value());
  EXPECT_TRUE(verify_active_model(lib.store, "cutout").value());

  ASSERT_TRUE(remove_model(lib.store, "erase").ok());
  EXPECT_EQ(lib.job("erase").state, "removed");
}

TEST(ModelRemoval, FileThatCannotBeDeletedLeavesTheRemovalPendingUntilRecovery) {
  StoreLibrary lib;
  const fs::path folder = lib.install("erase", "rev1", "weights");
  // The hook is called with the name of each step, and an error it returns takes the place of a
  // failed deletion. The suffix limits the failure to a single file.
  set_model_store_step_hook_for_testing([](std::string_view step) -> Status {
    if (step.starts_with("delete ") && step.ends_with("/model.onnx")) return UserError("文件正被其他程序使用");
    return {};
  });
  auto removed = remove_model(lib.store, "erase");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message, "模型已停用，部分文件仍待清理；关闭占用程序后可重试");
  // The message tells the user what to do, and the reason for the failed deletion travels as its
  // first cause.
  EXPECT_EQ(removed.error().causes.at(0), "文件正被其他程序使用");
  EXPECT_TRUE(fs::exists(folder / "model.onnx"));
  // Deactivation is not undone when the deletion fails: the selection is gone and the job reads
  // removed, while pending=1 keeps the remaining files on record for recovery.
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_selection"), 0);
  EXPECT_EQ(lib.count("SELECT pending FROM tovi_model_removals WHERE model_id='erase'"), 1);
  EXPECT_EQ(lib.job("erase").state, "removed");

  // Still held at the next round: nothing finished, nothing failed.
  EXPECT_EQ(recover_model_store(lib.store).value(), 0);
  EXPECT_EQ(lib.count("SELECT pending FROM tovi_model_removals WHERE model_id='erase'"), 1);

  // An empty hook lets deletions through again, and the next recovery finishes the one pending
  // removal.
  set_model_store_step_hook_for_testing({});
  EXPECT_EQ(recover_model_store(lib.store).value(), 1);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(lib.count("SELECT pending FROM tovi_model_removals WHERE model_id='erase'"), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_versions"), 0);
}

TEST(ModelRemoval, ACopiedLibraryForgetsItsModelsAndKeepsTheOriginalsFiles) {
  StoreLibrary lib;
  const fs::path folder = lib.install("erase", "rev1", "weights");
  const fs::path copy_dir = lib.dir / "copy";
  fs::create_directories(copy_dir);
  // Only the database is copied. Its rows still hold the paths of the original's folders, which
  // makes a removal through the copy dangerous to them.
  fs::copy_file(lib.dir / "lib" / "library.db", copy_dir / "library.db");

  // A plain copy still names the original's folders, which it does not own.
  {
    // The inner scope closes this library before its database file is overwritten for the second
    // half.
    AppState copy = open_test_library(copy_dir);
    ModelStore store = open_model_store(copy.db, model_store_root(copy)).value();
    // Succeeds by dropping the copy's own rows. The folder they name lies outside the copy's store
    // and is left alone.
    ASSERT_TRUE(remove_model(store, "erase").ok());
    EXPECT_EQ(query_count(copy.db, "SELECT count(*) FROM tovi_model_versions").value(), 0);
  }
  EXPECT_EQ(read_file(folder / "model.onnx"), "weights");

  // A copy made by a backup forgets everything at once.
  fs::copy_file(lib.dir / "lib" / "library.db", copy_dir / "library.db", fs::copy_options::overwrite_existing);
  {
    AppState copy = open_test_library(copy_dir);
    // The reset comes before the store is opened, so the store never sees the copied rows, and the
    // later removal has no version to act on.
    ASSERT_TRUE(reset_model_state(copy.db).ok());
    ModelStore store = open_model_store(copy.db, model_store_root(copy)).value();
    EXPECT_FALSE(verify_active_model(store, "erase").value());
    ASSERT_TRUE(remove_model(store, "erase").ok());
  }
  EXPECT_EQ(verify_active_model(lib.store, "erase").value(), folder);
  // The original still owns its folder, so the same call that spared the files from the copy
  // deletes them here.
  ASSERT_TRUE(remove_model(lib.store, "erase").ok());
  EXPECT_FALSE(fs::exists(folder));
}

// The install starts with an empty file list, so nothing says which files in the staging folder
// belong to the model. Removal therefore leaves the folder as it is. Compare the next test, where
// a list is given.
TEST(ModelRemoval, StagingFolderOfAnOpenJobIsNeverTouched) {
  StoreLibrary lib;
  fs::path staging;
  {
    auto guard = begin_model_install(lib.store, "chinese-clip", "rev1", {});
    ASSERT_TRUE(guard.ok());
    staging = guard->staging;
    put_model_file(staging, "model.onnx", "half downloaded");
  }
  ASSERT_TRUE(remove_model(lib.store, "chinese-clip").ok());
  EXPECT_EQ(read_file(staging / "model.onnx"), "half downloaded");
}

TEST(ModelRemoval, StagedFilesOfAFixedListAreDeleted) {
  StoreLibrary lib;
  fs::path staging;
  {
    // The list names one file with its size and SHA-256. Removal deletes by this list and not by
    // folder, so the unlisted notes.txt stays.
    auto guard = begin_model_install(lib.store, "erase", "rev1", {{"model.onnx", 4, sha256_hex("half")}});
    ASSERT_TRUE(guard.ok());
    staging = guard->staging;
    put_model_file(staging, "model.onnx", "half");
    put_model_file(staging, "notes.txt", "not the model's");
  }
  ASSERT_TRUE(remove_model(lib.store, "erase").ok());
  EXPECT_FALSE(fs::exists(staging / "model.onnx"));
  EXPECT_EQ(read_file(staging / "notes.txt"), "not the model's");
}

TEST(ModelRemoval, VersionRowsThatDoNotFitTheStoreKeepTheRemovalPending) {
  struct Case {
    std::string directory;
    std::string message;
  };
  // In turn: a path that is not absolute, one too short to have the expected parent folders, and
  // one with another folder where versions belongs.
  const std::vector<Case> cases = {
      {"relative/erase/versions/A", "模型删除记录无效"},
      {"/erase", "模型删除记录缺少目录"},
      {"/elsewhere/erase/other/A", "模型删除目录不符合登记规则"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    StoreLibrary lib;
    const fs::path folder = lib.install("erase", "rev1", "weights");
    const std::string artifact = folder.filename().string();
    std::string directory = c.directory;
    // Puts the real artifact name in place of the final A, so that the last component is right and
    // the refusal can only come from the rest of the path. The path /erase has no such part and
    // stays as written.
    if (const size_t at = directory.rfind("/A"); at != std::string::npos) directory.replace(at + 1, 1, artifact);
    auto stmt = prepare(lib.state.db, "UPDATE tovi_model_versions SET directory=?1");
    stmt->bind(1, directory);
    ASSERT_TRUE(stmt->run().ok());
    auto removed = remove_model(lib.store, "erase");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().causes.at(0), c.message);
    // The row is checked before any file is deleted, so the real version folder is untouched and
    // the removal stays pending.
    EXPECT_TRUE(fs::exists(folder / "model.onnx"));
    EXPECT_EQ(lib.count("SELECT pending FROM tovi_model_removals"), 1);
  }
}

TEST(ModelRemoval, VersionFolderReplacedByALinkIsRefused) {
  StoreLibrary lib;
  const fs::path folder = lib.install("erase", "rev1", "weights");
  const fs::path outside = lib.dir / "outside";
  fs::rename(folder, outside);
  // The registered path still looks right but now leads outside the store. Following the link
  // would delete files there, so a folder that is a link is refused.
  fs::create_directory_symlink(outside, folder);
  auto removed = remove_model(lib.store, "erase");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().causes.at(0), "模型目录必须是普通目录");
  EXPECT_TRUE(fs::exists(outside / "model.onnx"));
}

TEST(ModelStatus, DamagedActiveFilesClearTheFlagAndRefuseTheFolder) {
  StoreLibrary lib;
  const fs::path folder = lib.install("erase", "rev1", "weights");
  // One missing file is enough to make the version damaged, even with the weights still present.
  // The status query still succeeds and names the revision with intact cleared, so it can be
  // shown, while verify_active_model refuses to hand out the folder.
  fs::remove(folder / "cfg" / "config.json");
  auto status = active_model_version(lib.store, "erase");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->active->revision, "rev1");
  EXPECT_FALSE(status->active->intact);
  EXPECT_FALSE(status->previous);
  auto active = verify_active_model(lib.store, "erase");
  ASSERT_FALSE(active.ok());
  EXPECT_EQ(active.error().message, "已启用的模型文件不可用，请修复或回滚");
}

TEST(ModelStatus, QueriesOfUnknownOrUnregisteredModels) {
  StoreLibrary lib;
  auto nothing = active_model_version(lib.store, "erase").value();
  EXPECT_FALSE(nothing.active || nothing.previous || nothing.job);
  // The capital letter makes the id invalid, which is reported as an error and not as a model with
  // nothing installed.
  EXPECT_EQ(active_model_version(lib.store, "Erase").error().message, "模型标识无效");
  EXPECT_EQ(verify_active_model(lib.store, "Erase").error().message, "模型标识无效");
  // Selects an artifact that has no version row. Both queries must report the missing registration
  // instead of treating the model as not installed.
  ASSERT_TRUE(exec_batch(lib.state.db, "INSERT INTO tovi_model_selection VALUES('erase','0123',NULL)").ok());
  EXPECT_EQ(active_model_version(lib.store, "erase").error().message, "模型版本登记缺失");
  EXPECT_EQ(verify_active_model(lib.store, "erase").error().message, "模型版本登记缺失");
}

}  // namespace
}  // namespace tovi::test
