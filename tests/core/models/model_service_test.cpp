// The model service through the real tovi-core: modelAction queues the
// visual search model's install, import, rollback and removal, a real
// worker process runs each against the stand-in hub and the real tovi-clip
// and reports through its request row, which modelList reads. The worker
// run on its own: stale tokens, a cancel before the claim, a second worker
// and a worker killed mid-download.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "core/models/models.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"
#include "tests/core/models/visual_fixtures.h"
#include "tests/core/toolbox/vision_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// Takes the first entry of the list without looking at its id, so the tests rely on the visual
// search model being listed first.
Json clip_entry(VisualLibrary& v) {
  const Json listed = v.lib->result("modelList", Json::array());
  return listed["models"][0];
}

// Gives an empty string when the model has no request row, so a wait on a state simply goes on
// instead of indexing an empty result.
std::string row_state(VisualLibrary& v) {
  const auto rows = v.lib->rows("SELECT state FROM model_service_requests WHERE model='chinese-clip'");
  return rows.empty() ? "" : rows[0]["state"].get<std::string>();
}

// Waits for the entry to reach the state; the last entry seen.
Json wait_for_entry(VisualLibrary& v, const std::string& state) {
  Json entry;
  // The result of the wait is dropped. On a timeout the caller gets an entry in some other state,
  // and its own checks on the fields are what fail.
  eventually([&] {
    entry = clip_entry(v);
    return entry["state"] == state;
  });
  return entry;
}

// Returns the whole reply rather than its result, so that a test can look at either "result" or
// "error". Null options are left out, which makes a call of two arguments instead of one with a
// null third.
Json action(VisualLibrary& v, const std::string& word, const Json& options = nullptr) {
  Json args = Json::array({"chinese-clip", word});
  if (!options.is_null()) args.push_back(options);
  return v.lib->call("modelAction", args);
}

// The pinned files laid out as a model folder.
fs::path model_folder(VisualLibrary& v) {
  const fs::path folder = v.dir / "chosen";
  fs::create_directories(folder / "onnx");
  write_file(folder / "onnx" / "model_quantized.onnx", v.model);
  write_file(folder / "vocab.txt", v.vocab);
  return folder;
}

TEST(ModelService, InstallsTheVisualModelThroughAWorker) {
  VisualLibrary v;
  v.serve();
  // Held after its first piece until the test has seen it under way.
  const std::string hold = v.on_hub("vocab.txt").string() + ".hold";
  write_file(hold, "");
  v.start();
  const Json before = clip_entry(v);
  EXPECT_EQ(before["state"], "not-installed");
  EXPECT_EQ(before["version"], kClipRevision);
  // The size offered before the install is the sum of both pinned files, the model and its
  // vocabulary.
  EXPECT_EQ(before["sizeBytes"], v.model.size() + v.vocab.size());
  EXPECT_EQ(before["importMode"], "folder");
  EXPECT_EQ(before["actions"], Json::array({"install", "import"}));

  // Queuing returns at once; the work itself is followed through the entry and the row.
  EXPECT_EQ(action(v, "install")["result"], (Json{{"state", "queued"}}));
  // The entry of a model with a request offers only cancel.
  EXPECT_EQ(action(v, "install")["error"], "当前模型状态不允许该操作");
  Json seen;
  // Both conditions are needed: the state alone could be seen before the first bytes are recorded.
  // The hold file keeps the transfer from ending between two polls.
  ASSERT_TRUE(eventually([&] {
    seen = clip_entry(v);
    return seen["state"] == "downloading" && seen["progress"].get<int64_t>() > 0;
  })) << to_compact(seen);
  EXPECT_EQ(seen["actions"], Json::array({"cancel"}));
  // Progress cannot have reached 100 while vocab.txt is still held.
  EXPECT_LT(seen["progress"].get<int64_t>(), 100);
  // Removing the hold file lets the transfer run to its end; without this the wait below would run
  // out.
  fs::remove(hold);

  const Json ready = wait_for_entry(v, "ready");
  EXPECT_EQ(ready["installedVersion"], kClipRevision);
  // No rollback is offered, since there is no earlier version to go back to.
  EXPECT_EQ(ready["actions"], Json::array({"disable", "remove"}));
  EXPECT_EQ(ready["reason"], "");
  EXPECT_EQ(row_state(v), "complete");
}

TEST(ModelService, AQueuedRequestShowsInTheEntryAndCancelSetsItsFlag) {
  VisualLibrary v;
  v.start();
  // The row is written straight into the table, so the entry is checked against a known queued
  // request without modelAction having queued it.
  v.lib->exec(
      "INSERT INTO model_service_requests(model,token,action,state,started_at) VALUES"
      "('chinese-clip','t','remove','queued',?)",
      {now_ms()});
  EXPECT_EQ(clip_entry(v)["state"], "installing");
  // A queued removal already reads as installing; the row is turned into an install before the
  // offered actions are checked.
  v.lib->exec("UPDATE model_service_requests SET action='install'");
  EXPECT_EQ(clip_entry(v)["actions"], Json::array({"cancel"}));
  EXPECT_EQ(action(v, "cancel")["result"], (Json{{"state", "cancelling"}}));
  // Cancelling only raises the flag and answers "cancelling". Ending the request is left to
  // whoever runs it.
  EXPECT_EQ(v.lib->count("SELECT cancel FROM model_service_requests"), 1);
}

TEST(ModelService, CancellingADownloadSettlesTheRequest) {
  VisualLibrary v;
  v.serve();
  // Held after its first piece: the cancel comes while it is under way.
  write_file(v.on_hub("vocab.txt").string() + ".hold", "");
  v.start();
  ASSERT_EQ(action(v, "install")["result"], (Json{{"state", "queued"}}));
  // Progress above zero shows that a worker has claimed the request and is transferring, so the
  // cancel below hits a running download and not a queued row.
  ASSERT_TRUE(eventually([&] { return clip_entry(v)["progress"].get<int64_t>() > 0; }));
  EXPECT_EQ(action(v, "cancel")["result"], (Json{{"state", "cancelling"}}));
  ASSERT_TRUE(eventually([&] { return row_state(v) == "cancelled"; })) << row_state(v);
  const Json entry = clip_entry(v);
  EXPECT_EQ(entry["reason"], "上次模型操作已取消。");
  EXPECT_EQ(entry["actions"], Json::array({"install", "import"}));
  // A cancelled download must not leave the model selected.
  EXPECT_EQ(v.lib->count("SELECT COUNT(*) FROM tovi_model_selection"), 0);
}

TEST(ModelService, ImportTakesAnAbsoluteFolderOnly) {
  VisualLibrary v;
  v.start();
  const fs::path folder = model_folder(v);
  // The first path is absolute but names a file inside the folder, the second is a relative name.
  // Both get the same refusal, unlike a missing source, which has its own message.
  for (const std::string& bad : {(folder / "vocab.txt").string(), std::string("chosen")})
    EXPECT_EQ(action(v, "import", Json{{"source", bad}})["error"], "请选择有效的本机模型路径") << bad;
  EXPECT_EQ(action(v, "import")["error"], "请选择模型文件或文件夹");
  // No hub is served in this test, so the install has to come from the chosen folder alone.
  ASSERT_EQ(action(v, "import", Json{{"source", folder.string()}})["result"], (Json{{"state", "queued"}}));
  const Json ready = wait_for_entry(v, "ready");
  EXPECT_EQ(ready["installedVersion"], kClipRevision);
  EXPECT_EQ(row_state(v), "complete");
  // The chosen folder is left as it was.
  EXPECT_EQ(read_file(folder / "vocab.txt"), v.vocab);
}

TEST(ModelService, ANewerRevisionInstallsBesideTheOldOneRollsBackAndIsRemoved) {
  VisualLibrary v;
  v.start();
  ASSERT_EQ(action(v, "import", Json{{"source", model_folder(v).string()}})["result"], (Json{{"state", "queued"}}));
  wait_for_entry(v, "ready");

  // The next build pins another revision of the same files.
  v.lib.reset();
  // The revision changes while no library is open; start() below then opens the same data with the
  // new pins.
  v.revision = "fedcba9876543210fedcba9876543210fedcba98";
  v.pins["models"]["chinese-clip"]["revision"] = v.revision;
  v.serve();
  v.start();
  Json offered = clip_entry(v);
  // The installed revision now differs from the pinned one, which sets updateAvailable and puts
  // install at the end of the actions.
  EXPECT_EQ(offered["updateAvailable"], true) << to_compact(offered);
  EXPECT_EQ(offered["actions"].back(), "install");
  ASSERT_EQ(action(v, "install")["result"], (Json{{"state", "queued"}}));
  Json newer;
  // The old revision can read as ready too, so the wait also asks for the new version. value()
  // with a default covers an entry that has no installedVersion.
  ASSERT_TRUE(eventually([&] {
    newer = clip_entry(v);
    return newer["state"] == "ready" && newer.value("installedVersion", "") == v.revision;
  })) << to_compact(newer);
  EXPECT_EQ(newer["previousVersion"], kClipRevision);
  // Once the installed and pinned revisions agree the key is absent, not false.
  EXPECT_FALSE(newer.contains("updateAvailable"));
  EXPECT_EQ(newer["actions"], Json::array({"disable", "remove", "rollback"}));

  ASSERT_EQ(action(v, "rollback")["result"], (Json{{"state", "queued"}}));
  Json back;
  ASSERT_TRUE(eventually([&] {
    back = clip_entry(v);
    return back["state"] == "ready" && back.value("installedVersion", "") == kClipRevision;
  })) << to_compact(back);
  EXPECT_EQ(row_state(v), "complete");
  // A rollback swaps the two: the old revision is active again and the newer one becomes the
  // previous version, so it is kept and not deleted.
  EXPECT_EQ(back["previousVersion"], v.revision);

  ASSERT_EQ(action(v, "remove")["result"], (Json{{"state", "queued"}}));
  ASSERT_TRUE(eventually([&] { return row_state(v) == "complete"; }));
  const Json removed = clip_entry(v);
  EXPECT_EQ(removed["state"], "not-installed") << to_compact(removed);
  EXPECT_FALSE(removed.contains("installedVersion"));
  // Removal clears the selection as a whole, so neither the active nor the previous version is
  // left to go back to.
  EXPECT_EQ(v.lib->count("SELECT COUNT(*) FROM tovi_model_selection"), 0);
}

TEST(ModelService, ADanglingSelectionIsListedCorruptedAndRemoveClearsIt) {
  VisualLibrary v;
  v.start();
  // The selection names an artifact that no version row registers, as nothing has been installed
  // in this library.
  v.lib->exec(
      "INSERT INTO tovi_model_selection(model_id,active) VALUES('chinese-clip','0123456789abcdef0123456789abcdef')");
  const Json entry = clip_entry(v);
  EXPECT_EQ(entry["state"], "corrupted");
  EXPECT_EQ(entry["actions"], Json::array({"install", "remove"}));
  ASSERT_EQ(action(v, "remove")["result"], (Json{{"state", "queued"}}));
  // Waiting for either end state makes a failed removal show in the next check at once, instead of
  // only after the wait runs out.
  ASSERT_TRUE(eventually([&] { return row_state(v) == "complete" || row_state(v) == "failed"; }));
  EXPECT_EQ(row_state(v), "complete");
  EXPECT_EQ(clip_entry(v)["state"], "not-installed");
  EXPECT_EQ(v.lib->count("SELECT COUNT(*) FROM tovi_model_selection"), 0);
}

// Searches by id, so the place of the tool in the list does not matter; an id that is not listed
// gives null.
Json tool_entry(LibraryService& lib, const std::string& id) {
  const Json listed = lib.result("modelList", Json::array());
  for (const Json& entry : listed["models"])
    if (entry["id"] == id) return entry;
  return nullptr;
}

TEST(ModelService, ImportsAndRemovesAnImageModelThroughTheToolbox) {
  TempDir dir;
  const fs::path data = dir / "data";
  install_vision_resources(data / "resources");
  // The pins hold the cutout model alone and reach the core through its environment, so the import
  // is checked against the test's own model file.
  const Json pins{{"models", {{"cutout", pin_of(vision_model("cutout_sharp"))}}}};
  LibraryService lib(data, {{"TOVI_TEST_MODEL_PINS", pins.dump()}});
  const Json before = tool_entry(lib, "cutout");
  EXPECT_EQ(before["state"], "not-installed") << to_compact(before);
  EXPECT_EQ(before["actions"], Json::array({"install", "import"}));
  // An image model is imported from a single file, so a folder is refused here, the reverse of the
  // visual search model.
  EXPECT_EQ(lib.error("modelAction", Json::array({"cutout", "import", {{"source", dir.path().string()}}})),
            "请选择有效的本机模型路径");
  ASSERT_EQ(lib.result("modelAction", Json::array({"cutout", "import", {{"source", vision_model("cutout_sharp")}}})),
            (Json{{"state", "queued"}}));
  Json ready;
  ASSERT_TRUE(eventually([&] {
    ready = tool_entry(lib, "cutout");
    return ready["state"] == "ready";
  })) << to_compact(ready);
  // A ready image model offers to open its tool where the visual search model offers disable.
  EXPECT_EQ(ready["actions"], Json::array({"open-tool", "remove"}));
  EXPECT_EQ(lib.rows("SELECT state FROM model_service_requests")[0]["state"], "complete");

  ASSERT_EQ(lib.result("modelAction", Json::array({"cutout", "remove"})), (Json{{"state", "queued"}}));
  Json removed;
  ASSERT_TRUE(eventually([&] {
    removed = tool_entry(lib, "cutout");
    return removed["state"] == "not-installed";
  })) << to_compact(removed);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM tovi_model_selection"), 0);
}

// The worker run on its own, against a row the test writes.
struct WorkerCase {
  VisualLibrary v;
  EnvChanges env;

  WorkerCase() {
    // The library is started first so that its database exists; the workers then get the same pins
    // through env.
    v.start();
    env = {{"TOVI_TEST_MODEL_PINS", v.pins.dump()}};
  }
  // Replaces the model's earlier row, so one request per model remains. The token is what a worker
  // must bring to claim it.
  void queue(const std::string& token, int cancel = 0) {
    v.lib->exec(
        "INSERT OR REPLACE INTO model_service_requests(model,token,action,state,started_at,cancel) VALUES"
        "('chinese-clip',?,'install','queued',?,?)",
        {token, now_ms(), cancel});
  }
  // Runs the worker to its end and returns its exit code and error output, so it does not suit a
  // worker that must be killed midway.
  ProcessResult run(const std::string& token) {
    return run_core(v.data, {"--worker", "modelServiceWork", to_compact(Json::array({"chinese-clip", token}))}, "",
                    env);
  }
};

TEST(ModelServiceWorker, RefusesWhatItMayNotRun) {
  WorkerCase w;
  w.queue("current");
  const auto stale = w.run("older");
  EXPECT_NE(stale.exit_code, 0);
  EXPECT_NE(stale.err.find("模型任务已过期"), std::string::npos) << stale.err;
  // The refused worker leaves the row queued, so the worker with the current token can still claim
  // it.
  EXPECT_EQ(row_state(w.v), "queued");

  const fs::path lock = w.v.data / ".tovi-model-task-chinese-clip.lock";
  // The test takes the model's task lock itself, in place of a first worker. O_CLOEXEC matters: a
  // descriptor inherited by the started worker would share this lock and keep it held after the
  // close below.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto second = w.run("current");
  ::close(fd);
  // The token is right this time, so the refusal comes from the lock, and again the row is not
  // touched.
  EXPECT_NE(second.err.find("已有模型任务运行中"), std::string::npos) << second.err;
  EXPECT_EQ(row_state(w.v), "queued");

  // An empty list, an id without a token, and a model that has no request row. They go through
  // run_core directly because run() always sends the visual search model with a token.
  for (const char* args : {"[]", "[\"chinese-clip\"]", "[\"upscale\",\"t\"]"}) {
    const auto bad = run_core(w.v.data, {"--worker", "modelServiceWork", args}, "", w.env);
    EXPECT_NE(bad.exit_code, 0) << args;
  }
}

TEST(ModelServiceWorker, AnImportWithoutItsPathFails) {
  WorkerCase w;
  // The source column is left out and so is null. The token matches, so the worker gets as far as
  // the missing path and settles the row as failed instead of leaving it queued.
  w.v.lib->exec(
      "INSERT INTO model_service_requests(model,token,action,state,started_at) VALUES"
      "('cutout','t','import','queued',?)",
      {now_ms()});
  const auto run = run_core(w.v.data, {"--worker", "modelServiceWork", R"(["cutout","t"])"}, "", w.env);
  EXPECT_NE(run.err.find("缺少选中的模型路径"), std::string::npos) << run.err;
  EXPECT_EQ(w.v.lib->rows("SELECT state FROM model_service_requests")[0]["state"], "failed");
}

TEST(ModelServiceWorker, ACancelBeforeTheClaimSettlesWithoutRunning) {
  WorkerCase w;
  w.v.serve();
  w.queue("t", 1);
  const auto run = w.run("t");
  // Settling a cancelled request counts as success for the worker. The hub is up, so the empty
  // request list shows that nothing was fetched, not that nothing could be.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(row_state(w.v), "cancelled");
  EXPECT_EQ(w.v.hub_requests(), std::vector<std::string>{});
}

TEST(ModelServiceWorker, AKilledWorkerIsSettledInterruptedByTheNextRound) {
  WorkerCase w;
  w.v.serve();
  // Held after its first piece: the worker is surely mid-transfer when killed.
  write_file(w.v.on_hub("vocab.txt").string() + ".hold", "");
  w.env["CURL_CA_BUNDLE"] = w.v.ca.string();
  w.queue("t");
  // Started as a live child and not through run(), because the test needs the process id while the
  // worker is still running.
  Command command;
  command.program = TOVI_CORE_EXE;
  command.args = {"--worker", "modelServiceWork", R"(["chinese-clip","t"])"};
  command.env = {{"TOVI_DATA_DIR", w.v.data.string()},
                 {"TOVI_RESOURCES", (w.v.data / "resources").string()},
                 {"TOVI_TEST_MODEL_PINS", w.v.pins.dump()},
                 {"CURL_CA_BUNDLE", w.v.ca.string()}};
  auto worker = start_live_child(command);
  ASSERT_TRUE(worker.ok()) << worker.error().joined();
  // A running row with done above zero means the claim is made and bytes are recorded, so the kill
  // cannot come too early.
  ASSERT_TRUE(
      eventually([&] { return w.v.lib->count("SELECT done FROM model_service_requests WHERE state='running'") > 0; }));
  // While the worker lives, recovery leaves its row alone.
  ASSERT_TRUE(recover_model_requests(w.v.lib->state).ok());
  EXPECT_EQ(row_state(w.v), "running");
  ::kill(-worker->child.pid, SIGKILL);
  worker->stop();
  // SIGKILL leaves the worker no chance to write an end state, so the row still says running and
  // this pass must settle it. The negative process id sends the signal to the worker's whole
  // process group.
  auto pass = recover_model_requests(w.v.lib->state);
  ASSERT_TRUE(pass.ok()) << pass.error().joined();
  EXPECT_EQ(row_state(w.v), "interrupted");
  const Json entry = clip_entry(w.v);
  EXPECT_EQ(entry["reason"], "上次模型操作中断，可以重新开始。");
  // An interrupted request no longer blocks the model: the same actions are offered as before any
  // install.
  EXPECT_EQ(entry["actions"], Json::array({"install", "import"}));
}

}  // namespace
}  // namespace tovi::test
