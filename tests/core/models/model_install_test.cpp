// Install jobs, publishing and rollback in the model store: jobs begun,
// resumed and released, the publish's proofs and its same-version
// shortcut, the commit's rows, and rollbacks with runtime checks that pass,
// fail, or change the selection under the rollback's feet.
#include "core/models/model_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/models/model_removal.h"
#include "tests/core/models/model_fixtures.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

// The two installs differ in revision and weights, so the second cannot be taken for the version
// already active. It adds a version row of its own, and the artifact that was active moves into
// `previous`.
TEST(ModelPublish, FirstCommitActivatesAndLaterCommitsKeepThePrevious) {
  StoreLibrary lib;
  const fs::path first = lib.install("erase", "rev1", "weights one");
  // The job row is reused by the next install of the same model, so its artifact has to be read
  // before the second install replaces it.
  const std::string a1 = lib.job("erase").artifact;
  EXPECT_EQ(first, lib.root / "erase" / "versions" / a1);
  EXPECT_EQ(read_file(first / "model.onnx"), "weights one");
  // The artifact name is the same under staging and under versions. Publishing takes the folder
  // out of the first place and leaves it in the second.
  EXPECT_FALSE(fs::exists(lib.root / "erase" / "staging" / a1));
  EXPECT_EQ(lib.job("erase").state, "installed");
  EXPECT_EQ(lib.selection("erase").active, a1);
  EXPECT_FALSE(lib.selection("erase").previous);

  const fs::path second = lib.install("erase", "rev2", "weights two");
  const std::string a2 = lib.job("erase").artifact;
  EXPECT_NE(a1, a2);
  EXPECT_EQ(second, lib.root / "erase" / "versions" / a2);
  EXPECT_EQ(lib.selection("erase").active, a2);
  EXPECT_EQ(lib.selection("erase").previous, a1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_versions WHERE model_id='erase'"), 2);

  auto status = active_model_version(lib.store, "erase").value();
  // All three are optional and are dereferenced below, so an empty one has to stop the test here.
  ASSERT_TRUE(status.active && status.previous && status.job);
  EXPECT_EQ(status.active->revision, "rev2");
  EXPECT_TRUE(status.active->intact);
  EXPECT_EQ(status.previous->folder, first);
  EXPECT_EQ(status.job->state, "installed");
  EXPECT_EQ(verify_active_model(lib.store, "erase").value(), second);
}

// The second job gets an artifact and a staging folder of its own. The publish then finds the same
// revision and files active, drops the staged copy and points the job row back at the first
// artifact, so no second version row appears and `previous` stays empty.
TEST(ModelPublish, SameRevisionAndFilesOnlyMarkTheJobInstalled) {
  StoreLibrary lib;
  const fs::path active = lib.install("erase", "rev1", "weights");
  const std::string a1 = lib.job("erase").artifact;
  auto guard = begin_model_install(lib.store, "erase", "rev1", StoreLibrary::entries("weights"));
  ASSERT_TRUE(guard.ok());
  // Artifact and staging path are copied out now because the guard is moved into the publish below
  // and must not be read after that.
  const std::string staged = guard->job.artifact;
  const fs::path staging = guard->staging;
  StoreLibrary::place(staging, "weights");
  EXPECT_EQ(publish_model_version(std::move(*guard), std::nullopt, kRuntimeRuns).value(), active);
  EXPECT_NE(staged, a1);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(lib.job("erase").artifact, a1);
  EXPECT_EQ(lib.job("erase").state, "installed");
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_versions"), 1);
  EXPECT_FALSE(lib.selection("erase").previous);
}

// Revision and file list are those of the active version, yet the same-version shortcut must not
// apply, because the active copy lacks a file. The fresh copy becomes a new artifact, and the
// damaged one is still recorded as previous, with `intact` false.
TEST(ModelPublish, DamagedActiveCopyOfTheSameRevisionBecomesPrevious) {
  StoreLibrary lib;
  const fs::path damaged = lib.install("erase", "rev1", "weights");
  const std::string a1 = lib.job("erase").artifact;
  fs::remove(damaged / "cfg" / "config.json");
  const fs::path fresh = lib.install("erase", "rev1", "weights");
  EXPECT_NE(fresh, damaged);
  EXPECT_EQ(lib.selection("erase").previous, a1);
  auto status = active_model_version(lib.store, "erase").value();
  EXPECT_TRUE(status.active->intact);
  EXPECT_FALSE(status.previous->intact);
}

// Each case starts from a good "old" version in a library of its own and makes the publish of rev2
// fail at a different point. The message differs, but the aftermath is the same: a failed job, a
// single version row and an active version that still verifies.
TEST(ModelPublish, FailuresBeforeTheCommitFailTheJobAndKeepTheActiveVersion) {
  struct Case {
    std::string name;
    std::vector<ModelFileEntry> locked;                // the list the job begins with
    std::string staged;                                // weights placed in staging
    // With nullopt the publish uses the list locked in the job. An empty vector is different: it
    // counts as a list that was given, and is refused.
    std::optional<std::vector<ModelFileEntry>> files;  // the list given to the publish
    ModelRuntimeCheck check;
    std::string message;
    // Compared with the first cause of the error; left empty where the case does not look at
    // causes.
    std::string cause;
  };
  // "NEW" has the same three bytes in length as the listed "new", so the size check passes and
  // only the digest can tell them apart. The list for "newer" is itself valid and fails only
  // because it differs from the one the job locked.
  const std::vector<Case> cases = {
      {"empty list", {}, "new", std::vector<ModelFileEntry>{}, kRuntimeRuns, "发布模型需要完整文件清单", ""},
      {"other list", StoreLibrary::entries("new"), "new", StoreLibrary::entries("newer"), kRuntimeRuns,
       "要发布的文件与安装任务锁定的清单不一致", ""},
      {"bad digest", StoreLibrary::entries("new"), "NEW", std::nullopt, kRuntimeRuns,
       "模型文件 SHA-256 校验失败：model.onnx", ""},
      {"runtime refuses", StoreLibrary::entries("new"), "new", std::nullopt,
       [](const fs::path&) -> Status { return UserError("已取消"); }, "模型运行时校验失败", "已取消"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreLibrary lib;
    const fs::path active = lib.install("erase", "rev1", "old");
    auto guard = begin_model_install(lib.store, "erase", "rev2", c.locked);
    ASSERT_TRUE(guard.ok());
    StoreLibrary::place(guard->staging, c.staged);
    auto published = publish_model_version(std::move(*guard), c.files, c.check);
    ASSERT_FALSE(published.ok());
    EXPECT_EQ(published.error().message, c.message);
    // The publish puts its own message on top of a failed runtime check and keeps the message of
    // the check as the first cause. Cases without an expected cause skip this, since at(0) needs
    // an entry to exist.
    if (!c.cause.empty()) {
      EXPECT_EQ(published.error().causes.at(0), c.cause);
    }
    EXPECT_EQ(lib.job("erase").state, "failed");
    EXPECT_EQ(verify_active_model(lib.store, "erase").value(), active);
    EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_versions"), 1);
  }
}

// A job begun with an empty list is open: its row holds "[]" until the publish brings a list,
// which is then checked against the staged files and written into the row as the job's manifest.
TEST(ModelPublish, OpenJobPublishesTheGivenListAndLocksIt) {
  StoreLibrary lib;
  auto guard = begin_model_install(lib.store, "chinese-clip", "rev1", {});
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(lib.job("chinese-clip").manifest, "[]");
  StoreLibrary::place(guard->staging, "clip");
  const fs::path folder = publish_model_version(std::move(*guard), StoreLibrary::entries("clip"), kRuntimeRuns).value();
  EXPECT_EQ(lib.job("chinese-clip").manifest, build_model_manifest(StoreLibrary::entries("clip")).value());
  EXPECT_EQ(read_file(folder / "model.onnx"), "clip");
}

// Neither the job nor the caller supplies a list, so there is nothing to hold the staged files to.
// The job ends as "interrupted", the state from which a later begin can resume it, whereas an
// empty list that is passed explicitly ends it as "failed".
TEST(ModelPublish, OpenJobWithoutAListIsReleasedNotFailed) {
  StoreLibrary lib;
  auto guard = begin_model_install(lib.store, "erase", "rev1", {});
  ASSERT_TRUE(guard.ok());
  auto published = publish_model_version(std::move(*guard), std::nullopt, kRuntimeRuns);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(lib.job("erase").state, "interrupted");
}

// The inner block sets the life of the guard. While it lives, a second begin is refused even
// within the same process, and that refusal leaves the running job in "staging". When it is
// destroyed, the model is unlocked and the job becomes "interrupted".
TEST(ModelInstallJob, ReleasedJobIsInterruptedAndResumedWithItsFiles) {
  StoreLibrary lib;
  std::string artifact;
  {
    auto guard = begin_model_install(lib.store, "erase", "rev1", StoreLibrary::entries("w"));
    ASSERT_TRUE(guard.ok());
    artifact = guard->job.artifact;
    // Only one of the two listed files is placed, so the job is resumed from a partly filled
    // staging folder.
    put_model_file(guard->staging, "model.onnx", "w");
    auto again = begin_model_install(lib.store, "erase", "rev1", StoreLibrary::entries("w"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "此模型的安装或恢复正在运行");
    EXPECT_EQ(lib.job("erase").state, "staging");
  }
  EXPECT_EQ(lib.job("erase").state, "interrupted");
  auto resumed = begin_model_install(lib.store, "erase", "rev1", StoreLibrary::entries("w"));
  ASSERT_TRUE(resumed.ok());
  // The same artifact means the same staging folder, which is how the file placed earlier is found
  // again.
  EXPECT_EQ(resumed->job.artifact, artifact);
  EXPECT_EQ(lib.job("erase").state, "staging");
  EXPECT_EQ(read_file(resumed->staging / "model.onnx"), "w");
}

TEST(ModelInstallJob, ALiveJobInAnotherProcessKeepsTheModelBusy) {
  StoreLibrary lib;
  Holder other({"lock", lib.store.lock_dir.string(), "erase"});
  // Waiting for this report fixes the order of events. Without it the begin below could run before
  // the other process holds the lock.
  ASSERT_EQ(other.line(), "locked");
  auto guard = begin_model_install(lib.store, "erase", "rev1", StoreLibrary::entries("w"));
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().message, "此模型的安装或恢复正在运行");
  // Returns only after the other process has exited, so its lock is gone before the next begin.
  other.release();
  EXPECT_TRUE(begin_model_install(lib.store, "erase", "rev1", StoreLibrary::entries("w")).ok());
}

// The two huge entries add up to 2^63 bytes, a sum that still fits uint64_t without wrapping.
TEST(ModelInstallJob, ResumedStagingFolderSkipsTheSpaceCheckThatANewOneMeets) {
  StoreLibrary lib;
  // More than any test machine has free.
  const std::vector<ModelFileEntry> huge = {{"model.onnx", uint64_t{1} << 62, std::string(64, 'a')},
                                            {"more.bin", uint64_t{1} << 62, std::string(64, 'b')}};
  std::string artifact;
  {
    // An open list names no sizes, so this begin passes without needing the huge space and leaves
    // a staging folder for the next begin to resume.
    auto open = begin_model_install(lib.store, "erase", "rev1", {});
    ASSERT_TRUE(open.ok());
    artifact = open->job.artifact;
  }
  auto resumed = begin_model_install(lib.store, "erase", "rev1", huge);
  ASSERT_TRUE(resumed.ok()) << resumed.error().joined();
  EXPECT_EQ(resumed->job.artifact, artifact);
  // Resuming an open job with a list fixes that list in the job row.
  EXPECT_EQ(lib.job("erase").manifest, build_model_manifest(huge).value());
  // `resumed` lives until the end of the test, so its lock has to be given up here, or the begin
  // below would be refused as busy.
  resumed->release();

  // An open list resumes a job whose list is fixed, and keeps that list.
  {
    auto open = begin_model_install(lib.store, "erase", "rev1", {});
    ASSERT_TRUE(open.ok());
    EXPECT_EQ(open->job.artifact, artifact);
    EXPECT_EQ(lib.job("erase").manifest, build_model_manifest(huge).value());
  }
  auto fresh = begin_model_install(lib.store, "cutout", "rev1", huge);
  ASSERT_FALSE(fresh.ok());
  // Only the start of the message is compared; rfind with position 0 matches nowhere but at the
  // beginning.
  EXPECT_EQ(fresh.error().message.rfind("模型目录空间不足", 0), 0u) << fresh.error().message;
  // The space check refuses before a job is recorded, so there is no row for "cutout" to resume or
  // recover later.
  EXPECT_FALSE(load_install_job(lib.state.db, "cutout").value());
}

// A job is resumed only when both revision and root match. The first half changes the revision,
// the second changes the root and keeps rev2.
TEST(ModelInstallJob, AnotherRevisionOrRootGivesANewArtifact) {
  StoreLibrary lib;
  std::string first;
  {
    auto guard = begin_model_install(lib.store, "erase", "rev1", {});
    ASSERT_TRUE(guard.ok());
    first = guard->job.artifact;
    put_model_file(guard->staging, "kept.bin", "x");
  }
  std::string second;
  {
    auto guard = begin_model_install(lib.store, "erase", "rev2", {});
    ASSERT_TRUE(guard.ok());
    second = guard->job.artifact;
    EXPECT_NE(second, first);
  }
  // The job row now belongs to rev2, but the staging folder of the replaced job stays on disk with
  // its files.
  EXPECT_TRUE(fs::exists(lib.root / "erase" / "staging" / first / "kept.bin"));

  // model_store_root takes the root from this row, so opening the store again gives one in the new
  // place over the same database. `lib.store` keeps the old root.
  auto stmt = prepare(lib.state.db, "UPDATE model_service_config SET root=?1 WHERE id=1");
  stmt->bind(1, (lib.dir / "elsewhere").string());
  ASSERT_TRUE(stmt->run().ok());
  ModelStore moved = open_model_store(lib.state.db, model_store_root(lib.state)).value();
  auto guard = begin_model_install(moved, "erase", "rev2", {});
  ASSERT_TRUE(guard.ok()) << guard.error().joined();
  EXPECT_NE(guard->job.artifact, second);
  EXPECT_EQ(guard->job.root, moved.root);
}

TEST(ModelInstallJob, PendingRemovalIsFinishedBeforeANewInstallBegins) {
  StoreLibrary lib;
  const fs::path old = lib.install("erase", "rev1", "old");
  // Sets up a removal that stopped halfway: the selection is gone and the removal is marked
  // pending, while the files and the version row are still there.
  ASSERT_TRUE(exec_batch(lib.state.db,
                         "DELETE FROM tovi_model_selection;"
                         "INSERT INTO tovi_model_removals VALUES('erase',1,1);")
                  .ok());
  auto guard = begin_model_install(lib.store, "erase", "rev2", StoreLibrary::entries("new"));
  ASSERT_TRUE(guard.ok());
  EXPECT_FALSE(fs::exists(old));
  // Finishing the removal clears the pending mark but keeps the row. Only the successful publish
  // below deletes it, and from then on the model no longer counts as removed.
  EXPECT_EQ(lib.count("SELECT pending FROM tovi_model_removals"), 0);
  StoreLibrary::place(guard->staging, "new");
  ASSERT_TRUE(publish_model_version(std::move(*guard), std::nullopt, kRuntimeRuns).ok());
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_removals"), 0);
  EXPECT_FALSE(model_removal_recorded(lib.store, "erase").value());
}

// The commit is called directly, so the job is still "staging" and not "publishing". The files are
// moved before the state is checked: they end up under versions although neither a version row nor
// a selection was written.
TEST(ModelCommit, JobNoLongerPublishingIsRefusedAfterTheMove) {
  StoreLibrary lib;
  auto guard = begin_model_install(lib.store, "erase", "rev1", StoreLibrary::entries("w"));
  ASSERT_TRUE(guard.ok());
  StoreLibrary::place(guard->staging, "w");
  // A copy, since the guard stays alive through the commit and keeps holding the model.
  const ModelInstallJob job = guard->job;
  auto committed = commit_model_version(lib.state.db, "erase", job);
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().message, "模型安装任务状态已变化");
  EXPECT_TRUE(fs::exists(lib.root / "erase" / "versions" / job.artifact / "model.onnx"));
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_versions"), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_selection"), 0);
}

// Commits a second time an artifact that is already in place and active, as happens when a publish
// is repeated after its rows were written.
TEST(ModelCommit, ExistingVersionRowIsKeptAndAnActiveArtifactKeepsItsPrevious) {
  StoreLibrary lib;
  lib.install("erase", "rev1", "one");
  const std::string a1 = lib.job("erase").artifact;
  lib.install("erase", "rev2", "two");
  const ModelInstallJob a2 = lib.job("erase");
  // The commit accepts only a job that is "publishing", so the state is put back first. The odd
  // time 7 is a marker: a version row written anew would lose it.
  ASSERT_TRUE(exec_batch(lib.state.db,
                         "UPDATE tovi_model_jobs SET state='publishing';"
                         "UPDATE tovi_model_versions SET verified_at=7;")
                  .ok());
  ASSERT_TRUE(commit_model_version(lib.state.db, "erase", a2).ok());
  EXPECT_EQ(lib.selection("erase").active, a2.artifact);
  // Had the commit simply copied the active artifact into `previous`, both would now name the
  // second version and there would be nothing to roll back to.
  EXPECT_EQ(lib.selection("erase").previous, a1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_versions WHERE verified_at=7"), 2);
}

// Rolling back swaps the two versions and drops neither, so a second rollback returns to the newer
// one.
TEST(ModelRollback, SwapsActiveAndPreviousAndBackAgain) {
  StoreLibrary lib;
  const fs::path first = lib.install("erase", "rev1", "one");
  const fs::path second = lib.install("erase", "rev2", "two");
  std::vector<fs::path> checked;
  const ModelRuntimeCheck noting = [&](const fs::path& folder) -> Status {
    checked.push_back(folder);
    return {};
  };
  EXPECT_EQ(rollback_model_version(lib.store, "erase", noting).value(), first);
  EXPECT_EQ(verify_active_model(lib.store, "erase").value(), first);
  EXPECT_EQ(rollback_model_version(lib.store, "erase", noting).value(), second);
  EXPECT_EQ(verify_active_model(lib.store, "erase").value(), second);
  // The runtime check ran once per rollback, on the folder about to become active and not on the
  // one being left.
  EXPECT_EQ(checked, (std::vector<fs::path>{first, second}));
}

TEST(ModelRollback, RefusalsLeaveTheSelectionAsItWas) {
  StoreLibrary lib;
  auto none = rollback_model_version(lib.store, "erase", kRuntimeRuns);
  EXPECT_EQ(none.error().message, "模型没有已启用版本");
  const fs::path first = lib.install("erase", "rev1", "one");
  auto single = rollback_model_version(lib.store, "erase", kRuntimeRuns);
  EXPECT_EQ(single.error().message, "没有可回滚的模型版本");
  const fs::path second = lib.install("erase", "rev2", "two");

  auto refused =
      rollback_model_version(lib.store, "erase", [](const fs::path&) -> Status { return UserError("载入失败"); });
  // Here the error of the runtime check comes through as it is, unlike in a publish, which wraps
  // it in a message of its own.
  EXPECT_EQ(refused.error().message, "载入失败");

  // "ONE" is as long as "one", so the size check passes and the hash has to find the change.
  write_file(first / "model.onnx", "ONE");
  auto damaged = rollback_model_version(lib.store, "erase", kRuntimeRuns);
  EXPECT_EQ(damaged.error().message, "模型文件 SHA-256 校验失败：model.onnx");
  // Restored so that the lock is the only thing that can refuse the next rollback.
  write_file(first / "model.onnx", "one");

  Holder other({"lock", lib.store.lock_dir.string(), "erase"});
  ASSERT_EQ(other.line(), "locked");
  auto busy = rollback_model_version(lib.store, "erase", kRuntimeRuns);
  EXPECT_EQ(busy.error().message, "此模型的安装或恢复正在运行");
  other.release();
  EXPECT_EQ(verify_active_model(lib.store, "erase").value(), second);
}

TEST(ModelRollback, SelectionChangedDuringTheCheckIsRefused) {
  StoreLibrary lib;
  lib.install("erase", "rev1", "one");
  const fs::path second = lib.install("erase", "rev2", "two");
  const std::string a2 = lib.job("erase").artifact;
  // The check runs after the rollback has read the selection and before it swaps it. The callback
  // uses that gap to clear `previous` through a second connection, and the rollback must notice
  // that its choice is out of date.
  auto rolled = rollback_model_version(lib.store, "erase", [&](const fs::path&) -> Status {
    auto other = open_database((lib.dir / "lib" / "library.db").string(), SQLITE_OPEN_READWRITE, 5000);
    // If this write failed, its error would be returned as the result of the check, and the
    // message compared below would be a different one.
    return exec_batch(*other, "UPDATE tovi_model_selection SET previous=NULL");
  });
  ASSERT_FALSE(rolled.ok());
  EXPECT_EQ(rolled.error().message, "模型版本选择已变化，请刷新后重试");
  EXPECT_EQ(lib.selection("erase").active, a2);
  EXPECT_EQ(verify_active_model(lib.store, "erase").value(), second);
}

// A job that is "publishing" can still be committed, so one left in that state could undo the
// rollback later. Rolling back therefore settles it as "failed".
TEST(ModelRollback, FailsAJobLeftPublishingInTheSameTransaction) {
  StoreLibrary lib;
  const fs::path first = lib.install("erase", "rev1", "one");
  lib.install("erase", "rev2", "two");
  ASSERT_TRUE(exec_batch(lib.state.db, "UPDATE tovi_model_jobs SET state='publishing'").ok());
  EXPECT_EQ(rollback_model_version(lib.store, "erase", kRuntimeRuns).value(), first);
  EXPECT_EQ(lib.job("erase").state, "failed");
}

TEST(ModelRecovery, SettlesEachKindOfLeftOverJob) {
  StoreLibrary lib;
  lib.install("erase", "rev1", "w");
  ASSERT_TRUE(exec_batch(lib.state.db, "UPDATE tovi_model_jobs SET state='installed'").ok());
  {
    auto guard = begin_model_install(lib.store, "cutout", "rev1", StoreLibrary::entries("c"));
    ASSERT_TRUE(guard.ok());
    // Closing just the lock leaves the job row untouched, and the guard does not change it on
    // destruction either. That is why the state is still "staging" after the block.
    guard->lock.close();  // the process that owned it died
  }
  EXPECT_EQ(lib.job("cutout").state, "staging");
  // The result counts the jobs that were settled: "cutout" is one, and the installed "erase" job
  // is left alone. A second pass finds nothing more to do and returns 0.
  EXPECT_EQ(recover_model_store(lib.store).value(), 1);
  EXPECT_EQ(lib.job("cutout").state, "interrupted");
  EXPECT_EQ(lib.job("erase").state, "installed");
  EXPECT_EQ(recover_model_store(lib.store).value(), 0);
}

}  // namespace
}  // namespace tovi::test
