// Installs killed at each point of their way, and the start-up recovery of
// a real tovi-core that settles what they left: jobs that were still being
// staged or proven become interrupted, jobs already publishing are
// committed when their folder still proves and failed when it does not,
// and a model whose lock a live process holds is left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/models/model_store.h"
#include "tests/core/models/model_fixtures.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

struct CrashedLibrary {
  TempDir dir;
  fs::path data = dir / "lib";
  fs::path files = dir / "files";
  fs::path store = data / "models" / "managed";

  CrashedLibrary() {
    { AppState created = open_test_library(data); }
    put_model_file(files, "model.onnx", std::string(4096, 'w'));
    put_model_file(files, "vocab/tokens.txt", "alpha beta gamma");
  }

  // Runs an install of `model` in a second process that kills itself at `stop`.
  void install_until(const std::string& model, const std::string& stop) {
    Holder installer({"install", data.string(), model, "rev1", files.string(), stop});
    installer.release();
  }

  // Starts the real service on the library and waits for its first answer,
  // by which time its start-up recovery has run.
  void start_service() {
    CoreSession core(data);
    core.send_line(R"({"id":1,"method":"version","args":[]})");
    EXPECT_NE(core.read_line(120000).find("\"result\""), std::string::npos);
    core.finish();
  }

  ModelInstallJob job(const std::string& model) {
    AppState state = open_test_library(data);
    auto loaded = load_install_job(state.db, model);
    EXPECT_TRUE(loaded.ok() && loaded->has_value()) << model;
    return loaded.ok() && loaded->has_value() ? **loaded : ModelInstallJob{};
  }

  int64_t count(const std::string& sql) {
    AppState state = open_test_library(data);
    return query_count(state.db, sql).value();
  }
};

TEST(ModelInstallCrash, JobsStoppedBeforePublishingBecomeInterrupted) {
  for (const std::string stop : {"half-staged", "verifying"}) {
    SCOPED_TRACE(stop);
    CrashedLibrary lib;
    lib.install_until("erase", stop);
    EXPECT_EQ(lib.job("erase").state, stop == "verifying" ? "verifying" : "staging");
    lib.start_service();
    const ModelInstallJob job = lib.job("erase");
    EXPECT_EQ(job.state, "interrupted");
    EXPECT_TRUE(fs::is_directory(lib.store / "erase" / "staging" / job.artifact));
    EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_selection"), 0);
  }
}

TEST(ModelInstallCrash, PublishingJobsAreCommittedWhetherOrNotTheirFolderMoved) {
  for (const std::string stop : {"publishing", "moved"}) {
    SCOPED_TRACE(stop);
    CrashedLibrary lib;
    lib.install_until("erase", stop);
    const std::string artifact = lib.job("erase").artifact;
    EXPECT_EQ(lib.job("erase").state, "publishing");
    EXPECT_EQ(fs::exists(lib.store / "erase" / "versions" / artifact), stop == "moved");
    lib.start_service();
    EXPECT_EQ(lib.job("erase").state, "installed");
    EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_selection WHERE model_id='erase' AND active='" + artifact +
                        "' AND previous IS NULL"),
              1);
    EXPECT_EQ(read_file(lib.store / "erase" / "versions" / artifact / "vocab" / "tokens.txt"), "alpha beta gamma");
    EXPECT_FALSE(fs::exists(lib.store / "erase" / "staging" / artifact));
  }
}

TEST(ModelInstallCrash, MovedFolderChangedMeanwhileFailsTheJobAndStaysUnregistered) {
  CrashedLibrary lib;
  lib.install_until("erase", "moved");
  const std::string artifact = lib.job("erase").artifact;
  const fs::path version = lib.store / "erase" / "versions" / artifact;
  write_file(version / "vocab" / "tokens.txt", "alpha beta GAMMA");
  lib.start_service();
  EXPECT_EQ(lib.job("erase").state, "failed");
  EXPECT_TRUE(fs::exists(version / "model.onnx"));
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_versions"), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_selection"), 0);
}

TEST(ModelInstallCrash, ModelLockedByALiveProcessIsLeftAloneWhileOthersRecover) {
  CrashedLibrary lib;
  lib.install_until("erase", "half-staged");
  lib.install_until("cutout", "publishing");
  Holder worker({"lock", (lib.data / ".tovi-model-locks").string(), "erase"});
  ASSERT_EQ(worker.line(), "locked");
  lib.start_service();
  EXPECT_EQ(lib.job("erase").state, "staging");
  EXPECT_EQ(lib.job("cutout").state, "installed");
  worker.release();
  lib.start_service();
  EXPECT_EQ(lib.job("erase").state, "interrupted");
}

TEST(ModelInstallCrash, AnInstallRunToItsEndNeedsNoRecovery) {
  CrashedLibrary lib;
  Holder installer({"install", lib.data.string(), "erase", "rev1", lib.files.string(), "none"});
  EXPECT_EQ(installer.line(), "installed");
  installer.release();
  EXPECT_EQ(lib.job("erase").state, "installed");
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_model_versions WHERE model_id='erase'"), 1);
}

}  // namespace
}  // namespace tovi::test
