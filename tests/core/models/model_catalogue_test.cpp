// The catalogue of local models in process: every model's rule, the store
// rule and the request rule as one table over their inputs; then whole
// entries from a real library with the neighbours replaced, an entry that
// cannot be computed, and the recovery pass over request rows.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/models/model_service.h"
#include "core/models/models.h"
#include "shared/platform_desktop.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

// The path leads to no real files, so a case says through the flag alone whether a version is
// intact.
ModelVersionStatus version(const std::string& revision, bool intact) { return {revision, "/nowhere", intact}; }

// One row of the rule table. The inputs start at their defaults and given changes just what the
// case needs, so whatever a row does not set is part of the case too.
struct CatalogueCase {
  const char* label;
  const char* id;
  std::function<void(ModelStatusInputs&)> given;
  const char* state;
  const char* reason;
  // Whole percent, expected within 0 to 100 even where the inputs lie outside.
  int64_t progress;
  std::vector<std::string> actions;
};

// Keeps the entry's order, so the comparisons below check the order of the actions as well as
// which ones are offered.
std::vector<std::string> actions_of(const Json& entry) {
  std::vector<std::string> words;
  for (const Json& word : entry["actions"]) words.push_back(word.get<std::string>());
  return words;
}

// Status of an image tool. The revision is the one on offer, to be compared with the active
// version in the store. The reason is filled in even when the tool is ready, so a case can show
// whether the entry passes it on or puts its own text in its place.
Json image_setup(bool runtime, bool ready, const std::string& revision = "r2") {
  return Json{{"available", ready},
              {"reason", "需要模型"},
              {"setup", {{"bytes", 42}, {"ready", ready}, {"revision", revision}, {"runtimeAvailable", runtime}}}};
}

const CatalogueCase kCases[] = {
    {"upscale without its tool",
     "upscale",
     [](auto& in) {
       // The tool's own reason is passed on, and open-tool stays on offer although the tool is
       // missing.
       in.tool = Json{{"available", false}, {"reason", "缺少放大组件"}};
     },
     "not-installed",
     "缺少放大组件",
     0,
     {"open-tool"}},
    {"upscale ready",
     "upscale",
     [](auto& in) {
       in.tool = Json{{"available", true}, {"reason", ""}, {"setup", {{"backend", "ncnn-cpu"}}}};
     },
     "ready",
     "",
     0,
     {"open-tool"}},
    {"cutout ready with a newer revision and an intact previous version",
     "cutout",
     [](auto& in) {
       // r2 is on offer while r1 is active, which adds install as an update. The intact r0 adds
       // rollback.
       in.tool = image_setup(true, true);
       in.store.active = version("r1", true);
       in.store.previous = version("r0", true);
     },
     "ready",
     "需要模型",
     0,
     {"open-tool", "remove", "install", "rollback"}},
    {"cutout whose previous version is damaged offers no rollback",
     "cutout",
     [](auto& in) {
       // The revision on offer equals the active one, so install is gone as well.
       in.tool = image_setup(true, true, "r1");
       in.store.active = version("r1", true);
       in.store.previous = version("r0", false);
     },
     "ready",
     "需要模型",
     0,
     {"open-tool", "remove"}},
    {"cutout after a failed install job",
     "cutout",
     [](auto& in) {
       // No version is registered, so the last job decides the state, and a text about that job
       // replaces the tool's reason.
       in.tool = image_setup(true, false);
       in.store.job = ModelJobStatus{"r2", "failed", 5};
     },
     "failed",
     "上次模型安装未通过校验或载入测试。",
     0,
     {"install", "import"}},
    {"erase after an interrupted install job",
     "erase",
     [](auto& in) {
       // Same inputs as the failed job but for the job's state, which changes both the entry's
       // state and its text.
       in.tool = image_setup(true, false);
       in.store.job = ModelJobStatus{"r2", "interrupted", 5};
     },
     "interrupted",
     "上次模型安装中断，可以重试。",
     0,
     {"install", "import"}},
    {"erase registered but not loadable",
     "erase",
     [](auto& in) {
       // A registered version that the tool cannot load counts as corrupted, not as not-installed.
       // The tool's reason is kept.
       in.tool = image_setup(true, false);
       in.store.active = version("r1", false);
     },
     "corrupted",
     "需要模型",
     0,
     {"install", "import"}},
    {"erase without its runtime",
     "erase",
     [](auto& in) {
       // A missing runtime comes before the store: even an intact previous version brings no
       // rollback, and no action is left.
       in.tool = image_setup(false, false);
       in.store.previous = version("r0", true);
     },
     "missing-runtime",
     "需要模型",
     0,
     {}},
    {"a queued install",
     "erase",
     [](auto& in) {
       // A waiting install already shows as downloading. Its total is still 0, which must give
       // progress 0 and not a division by zero.
       in.tool = image_setup(true, false);
       in.request = ModelRequestView{"install", "queued", 0, 0};
     },
     "downloading",
     "需要模型",
     0,
     {"cancel"}},
    {"a running rollback",
     "cutout",
     [](auto& in) {
       // 5 of 10 gives 50. The running request hides the actions of the ready model, and a
       // rollback offers no cancel.
       in.tool = image_setup(true, true);
       in.store.active = version("r2", true);
       in.request = ModelRequestView{"rollback", "running", 5, 10};
     },
     "installing",
     "需要模型",
     50,
     {}},
    {"a running import past its total",
     "cutout",
     [](auto& in) {
       // 30 of 10 would be 300 percent and is held at 100. Unlike the rollback above, a running
       // import can be cancelled.
       in.tool = image_setup(true, false);
       in.request = ModelRequestView{"import", "running", 30, 10};
     },
     "installing",
     "需要模型",
     100,
     {"cancel"}},
    {"a failed request on a ready model",
     "cutout",
     [](auto& in) {
       // A failed request does not take a working model out of ready. It only replaces the reason,
       // and its 1 of 2 no longer counts as progress.
       in.tool = image_setup(true, true, "r1");
       in.store.active = version("r1", true);
       in.request = ModelRequestView{"install", "failed", 1, 2};
     },
     "ready",
     "上次模型操作失败，请检查文件、磁盘空间和运行组件后重试。",
     0,
     {"open-tool", "remove"}},
    {"an interrupted request on a model never installed",
     "erase",
     [](auto& in) {
       // With nothing installed to fall back on, the state of the request becomes the state of the
       // entry.
       in.tool = image_setup(true, false);
       in.request = ModelRequestView{"install", "interrupted", 1, 2};
     },
     "interrupted",
     "上次模型操作中断，可以重新开始。",
     0,
     {"install", "import"}},
    {"speech without its programs",
     "qwen-asr",
     [](auto& in) {
       // Speech is judged by its own status object and not by in.tool, which stays at its default
       // here.
       in.speech = Json{{"supported", false}};
     },
     "missing-runtime",
     "当前安装缺少语音转写运行组件",
     0,
     {}},
    {"speech interrupted although a version is registered",
     "qwen-asr",
     [](auto& in) {
       // No job is active but a message is left over, and this outranks the damaged version, which
       // alone would give corrupted as in the next case. localAvailable is what adds reuse.
       in.speech = Json{{"supported", true}, {"message", "下载中断"}, {"localAvailable", true}};
       in.store.active = version("r1", false);
     },
     "interrupted",
     "下载中断",
     0,
     {"install", "import", "reuse"}},
    {"speech registered but unusable",
     "qwen-asr",
     [](auto& in) {
       // The empty message lets the damaged version decide, and a fixed text fills the reason.
       in.speech = Json{{"supported", true}, {"message", ""}};
       in.store.active = version("r1", false);
     },
     "corrupted",
     "已登记的语音权重缺失或无法打开，请重新安装或回退。",
     0,
     {"install", "import"}},
    {"speech removing",
     "qwen-asr",
     [](auto& in) {
       // A removal shares the installing state, with 1 of 4 bytes as 25 percent, and can be
       // cancelled.
       in.speech = Json{{"supported", true}, {"active", "remove"}, {"message", "正在删除"}, {"bytes", 1}, {"total", 4}};
     },
     "installing",
     "正在删除",
     25,
     {"cancel"}},
    {"speech download complete",
     "qwen-asr",
     [](auto& in) {
       // All 9 of 9 bytes are there while the install is still active, so the state moves on from
       // downloading to preparing.
       in.speech = Json{{"supported", true}, {"active", "install"}, {"bytes", 9}, {"total", 9}};
     },
     "preparing",
     "",
     100,
     {"cancel"}},
    {"speech transcribing counts as ready",
     "qwen-asr",
     [](auto& in) {
       // The active job is index, which does not touch the model's files, so ready decides. The
       // registered revision equals the catalogue's own version of this model, so no update is on
       // offer.
       in.speech = Json{{"supported", true}, {"active", "index"}, {"ready", true}};
       in.store.active = version("313d850181767edf09f00a9c289becca70e58cd0", true);
     },
     "ready",
     "",
     0,
     {"remove"}},
    {"visual search without its helper",
     "chinese-clip",
     [](auto&) {},
     "missing-runtime",
     "当前安装缺少视觉搜索运行组件",
     0,
     {}},
    {"visual search failing with intact files",
     "chinese-clip",
     [](auto& in) {
       // The helper's presence is an input of its own. Left at its default, as in the case before,
       // the entry ends at missing-runtime.
       in.clip_runtime = true;
       // The percentage reached before the error is kept, so progress is 7 and not 0.
       in.visual = Json{{"state", "error"}, {"msg", "载入失败"}, {"pct", 7}};
       in.store.active = version("r1", true);
     },
     "failed",
     "载入失败",
     7,
     {"install", "import", "disable", "remove"}},
    {"visual search failing with damaged files",
     "chinese-clip",
     [](auto& in) {
       // Only the intact flag turns failed into corrupted here; the message and the actions stay
       // the same. A missing pct counts as 0.
       in.clip_runtime = true;
       in.visual = Json{{"state", "error"}, {"msg", "载入失败"}};
       in.store.active = version("r1", false);
     },
     "corrupted",
     "载入失败",
     0,
     {"install", "import", "disable", "remove"}},
    {"visual search off with intact files",
     "chinese-clip",
     [](auto& in) {
       // 250 is held at 100. Intact files make the switched-off search disabled, with enable
       // offered first.
       in.clip_runtime = true;
       in.visual = Json{{"state", "off"}, {"pct", 250}};
       in.store.active = version("r1", true);
     },
     "disabled",
     "",
     100,
     {"enable", "remove", "install"}},
    {"visual search off with damaged files",
     "chinese-clip",
     [](auto& in) {
       // -3 is raised to 0. Damaged files cannot be switched on, so enable is missing and install
       // comes first.
       in.clip_runtime = true;
       in.visual = Json{{"state", "off"}, {"pct", -3}};
       in.store.active = version("r1", false);
     },
     "corrupted",
     "已登记的视觉权重无法使用，请重新安装或回退。",
     0,
     {"install", "import", "remove"}},
    {"visual search downloading",
     "chinese-clip",
     [](auto& in) {
       // The intact previous version brings no rollback while a download runs; cancel is the
       // single action.
       in.clip_runtime = true;
       in.visual = Json{{"state", "downloading"}, {"pct", 40}};
       in.store.previous = version("r0", true);
     },
     "downloading",
     "",
     40,
     {"cancel"}},
};

TEST(ModelCatalogue, RulesDeriveStateReasonProgressAndActions) {
  for (const CatalogueCase& c : kCases) {
    SCOPED_TRACE(c.label);
    auto base = catalogue_base(c.id);
    ASSERT_TRUE(base.ok());
    // Fresh inputs for each case, so nothing set by one row reaches the next.
    ModelStatusInputs in;
    c.given(in);
    const Json entry = catalogue_entry(*base, in);
    EXPECT_EQ(entry["state"], c.state);
    EXPECT_EQ(entry["reason"], c.reason);
    EXPECT_EQ(entry["progress"], c.progress);
    EXPECT_EQ(actions_of(entry), c.actions);
  }
}

TEST(ModelCatalogue, StoreKeysAndTheUpdateFlag) {
  auto base = catalogue_base("cutout");
  ASSERT_TRUE(base.ok());
  ModelStatusInputs in;
  in.tool = image_setup(true, true, "r1");
  in.store.active = version("r1", true);
  in.store.previous = version("r0", true);
  // A completed job leaves the state alone but still appears under lastInstall.
  in.store.job = ModelJobStatus{"r1", "complete", 77};
  Json entry = catalogue_entry(*base, in);
  EXPECT_EQ(entry["installedVersion"], "r1");
  EXPECT_EQ(entry["previousVersion"], "r0");
  EXPECT_EQ(entry["lastInstall"], (Json{{"revision", "r1"}, {"state", "complete"}, {"updatedAt", 77}}));
  // Version and size come from the tool's setup object, where image_setup puts the revision and 42
  // bytes.
  EXPECT_EQ(entry["version"], "r1");
  EXPECT_EQ(entry["sizeBytes"], 42);
  EXPECT_EQ(entry["toolId"], "cutout");
  EXPECT_EQ(entry["importExtensions"], Json::array({"onnx"}));
  // With r1 both active and on offer the key is absent, not false. Changing just the offered
  // revision to r2 brings it in as true.
  EXPECT_FALSE(entry.contains("updateAvailable"));
  in.tool = image_setup(true, true, "r2");
  EXPECT_EQ(catalogue_entry(*base, in)["updateAvailable"], true);

  EXPECT_EQ(catalogue_base("nope").error().message, "未知模型");
  const Json clip = *catalogue_base("chinese-clip");
  EXPECT_EQ(clip["title"], "视觉搜索");
  EXPECT_EQ(clip["version"], "1e6fcfd0ad7e8f8dc2e3ab37d1bcd4a0f05ba0aa");
  const Json speech = *catalogue_base("qwen-asr");
  EXPECT_EQ(speech["version"], "313d850181767edf09f00a9c289becca70e58cd0");
  EXPECT_EQ(speech["sizeBytes"], 712685631);
}

// Neighbours that answer from the test's own values.
struct FakeNeighbours {
  Json tool = Json::object();
  // Two layers with different meanings: an empty optional means nobody serves the method, while an
  // error inside the Result means the handler ran and failed.
  std::optional<Result<Json>> speech = Result<Json>(Json{{"supported", true}, {"ready", false}, {"message", ""}});
  ModelNeighbours hooks;
  FakeNeighbours() {
    // The hooks capture this and read the fields at each call, so a test can change tool or speech
    // midway. For the same reason the object must stay where it was built and outlive every call.
    hooks.tool_status = [this](AppState&, const std::string&) { return tool; };
    hooks.call_method = [this](AppState&, const std::string& method, const JsonArgs&) {
      // Any other method counts as not served, which the speech install case further down relies
      // on.
      return method == "speechStatus" ? speech : std::nullopt;
    };
    set_model_neighbours_for_testing(&hooks);
  }
  // The hooks are registered by pointer for the whole process, so the pointer must be cleared
  // before the object goes.
  ~FakeNeighbours() { set_model_neighbours_for_testing(nullptr); }
};

// Runs a method through the service's row table, so the tests take the handler registered under
// that name. The name must be in the table.
Result<Json> call(AppState& state, const char* name, const JsonArgs& args) {
  const MethodRow* row = find_row(model_service_methods(), name);
  EXPECT_NE(row, nullptr);
  return row->run(state, *row, args);
}

TEST(ModelCatalogue, TheListShowsFiveEntriesSettingsAndCapabilities) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  FakeNeighbours next;
  next.tool = image_setup(true, false);
  const Result<Json> listed = call(state, "modelList", {});
  ASSERT_TRUE(listed.ok()) << listed.error().joined();
  std::vector<std::string> ids;
  for (const Json& entry : listed.value()["models"]) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"chinese-clip", "qwen-asr", "cutout", "erase", "upscale"}));
  // The default speech answer is supported, not ready and without a message, which leaves
  // not-installed.
  EXPECT_EQ(listed.value()["models"][1]["state"], "not-installed");
  EXPECT_EQ(listed.value()["models"][2]["state"], "not-installed");
  EXPECT_EQ(listed.value()["capabilities"], (Json{{"idleMinutes", true},
                                                  {"memoryBudgetMiB", true},
                                                  {"proxies", {"system", "direct"}},
                                                  {"root", true},
                                                  {"sources", {"huggingface"}}}));
  EXPECT_TRUE(listed.value()["settings"].is_object());
}

TEST(ModelCatalogue, AnEntryThatCannotBeComputedOffersItsRepair) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  FakeNeighbours next;
  // The selection names a version that was never registered, so the entry of visual search cannot
  // be computed from the store.
  ASSERT_TRUE(exec_batch(
      state.db,
      "INSERT INTO tovi_model_selection(model_id,active) VALUES('chinese-clip','0123456789abcdef0123456789abcdef')"));
  // The handler is there but answers with an error, a second way for an entry to fail.
  next.speech = Result<Json>(UserError("语音状态读取失败"));
  const Result<Json> listed = call(state, "modelList", {});
  // The call as a whole still succeeds; a failure stays inside its own entry.
  ASSERT_TRUE(listed.ok()) << listed.error().joined();
  // Positions 0 and 1 are chinese-clip and qwen-asr, in the fixed order of the list.
  for (int at : {0, 1}) {
    const Json& entry = listed.value()["models"][at];
    SCOPED_TRACE(to_compact(entry));
    EXPECT_EQ(entry["state"], "corrupted");
    EXPECT_FALSE(entry["reason"].get<std::string>().empty());
    EXPECT_EQ(actions_of(entry), (std::vector<std::string>{"install", "remove"}));
  }
  EXPECT_EQ(listed.value()["models"][1]["reason"], "语音状态读取失败");
  // The gate of modelAction reads the same entry.
  EXPECT_EQ(call(state, "modelAction", {"chinese-clip", "rollback"}).error().message, "当前模型状态不允许该操作");
  // A request queued meanwhile is not doubled by the repair the entry offers.
  ASSERT_TRUE(exec_batch(
      state.db,
      "INSERT INTO model_service_requests(model,token,action,state,started_at) VALUES('chinese-clip','t','remove',"
      "'queued',0)"));
  // install is among the actions the broken entry offers, so it passes the gate and is then
  // stopped by the queued row.
  EXPECT_EQ(call(state, "modelAction", {"chinese-clip", "install"}).error().message, "此模型已有任务");
  // Without a speech handler the entry says so.
  next.speech = std::nullopt;
  // Asked for a single id, the function gives the entry itself and not a list.
  EXPECT_EQ(model_status_list(state, "qwen-asr")->at("reason"), "语音模型状态不可用");
}

TEST(ModelActions, ArgumentsAndGatesAreCheckedBeforeAnythingRuns) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  FakeNeighbours next;
  // Runtime present but no model: cutout offers install and import, so remove is refused at the
  // gate while import goes on to the path checks.
  next.tool = image_setup(true, false);
  const fs::path file = dir / "model.onnx";
  write_file(file, "x");
  // The rows follow the order of the checks: missing arguments, unknown model, action not on
  // offer, then the source. cutout refuses a folder and a relative path, and qwen-asr refuses a
  // single file. open-tool is offered by the upscale entry but cannot be run through this method.
  struct Case {
    JsonArgs args;
    const char* error;
  } cases[] = {
      {{}, "缺少模型编号"},
      {{"cutout"}, "缺少模型操作"},
      {{"nope", "install"}, "未知模型"},
      {{"cutout", "remove"}, "当前模型状态不允许该操作"},
      {{"upscale", "open-tool"}, "模型操作无法通过此接口执行"},
      {{"cutout", "import"}, "请选择模型文件或文件夹"},
      {{"cutout", "import", Json{{"source", dir.path().string()}}}, "请选择有效的本机模型路径"},
      {{"cutout", "import", Json{{"source", "model.onnx"}}}, "请选择有效的本机模型路径"},
      {{"qwen-asr", "import", Json{{"source", file.string()}}}, "请选择有效的本机模型路径"},
      // speechInstall is not served by these neighbours.
      {{"qwen-asr", "install"}, "模型适配器接口缺失"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_compact(Json(c.args)));
    const Result<Json> outcome = call(state, "modelAction", c.args);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, c.error);
  }
  // No refused call may leave a request row behind, as that row would block the next action on the
  // model.
  EXPECT_EQ(query_count(state.db, "SELECT COUNT(*) FROM model_service_requests").value(), 0);
}

TEST(ModelActions, ConfigureValidatesAndTakesNullWithoutAnArgument) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  const Json before = call(state, "modelList", {}).value()["settings"];
  // No argument, minutes out of range and an unknown proxy: each must be refused, and the
  // comparison with before shows that none was partly stored.
  for (const JsonArgs& args : {JsonArgs{}, JsonArgs{Json{{"idleMinutes", 999}}}, JsonArgs{Json{{"proxy", "vpn"}}}}) {
    SCOPED_TRACE(to_compact(Json(args)));
    EXPECT_FALSE(call(state, "modelConfigure", args).ok());
  }
  EXPECT_EQ(call(state, "modelConfigure", {}).error().message, "模型设置必须为对象");
  EXPECT_EQ(call(state, "modelList", {}).value()["settings"], before);
  const Result<Json> changed = call(state, "modelConfigure", {Json{{"idleMinutes", 9}}});
  ASSERT_TRUE(changed.ok()) << changed.error().joined();
  EXPECT_EQ(changed.value()["idleMinutes"], 9);
}

std::string request_state(AppState& state, const std::string& model) {
  auto stmt = prepare(state.db, "SELECT state FROM model_service_requests WHERE model=?");
  EXPECT_TRUE(stmt.ok());
  stmt->bind(1, model);
  auto row = stmt->step();
  // A failed step and a missing row both give the empty string, which equals none of the expected
  // states.
  return row && *row ? stmt->text(0) : "";
}

TEST(ModelRecovery, SettlesRowsWithoutAWorkerAndLeavesTheRestAlone) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  const int64_t now = now_ms();
  // The table name lets started_at and cancel be set directly, so the age rule is tested without
  // waiting: 31000 ms is just past the 30 s a queued row is given. For a running row the cancel
  // flag decides between cancelled and interrupted, and a finished row keeps its state however old
  // it is.
  struct Row {
    const char* model;
    const char* state;
    int64_t started_at;
    int cancel;
    const char* settled;
  } rows[] = {
      {"chinese-clip", "running", now, 0, "interrupted"},
      {"cutout", "running", now, 1, "cancelled"},
      {"erase", "queued", now - 31000, 0, "interrupted"},
      {"qwen-asr", "queued", now, 0, "queued"},  // younger than 30 s
      {"ghost", "running", now, 0, "failed"},    // no worker can run it
      {"upscale", "complete", now - 99000, 0, "complete"},
  };
  for (const Row& r : rows) {
    auto insert = prepare(
        state.db,
        "INSERT INTO model_service_requests(model,token,action,state,started_at,cancel) VALUES(?,'t','install',?,?,?)");
    ASSERT_TRUE(insert.ok());
    insert->bind(1, r.model).bind(2, r.state).bind(3, r.started_at).bind(4, r.cancel);
    ASSERT_TRUE(insert->run().ok());
  }
  // A live worker of cutout would hold its lock: the row stays.
  const fs::path lock = state.data_dir / ".tovi-model-task-cutout.lock";
  // A flock belongs to the open file and not to the process, so a lock taken through this
  // descriptor also holds off the recovery pass, which runs in the same process but opens the file
  // for itself.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto pass = recover_model_requests(state);
  ASSERT_TRUE(pass.ok()) << pass.error().joined();
  EXPECT_EQ(request_state(state, "cutout"), "running");
  ::close(fd);
  // Closing the descriptor released the lock. The second pass can now settle cutout, as cancelled
  // because its cancel flag is 1.
  pass = recover_model_requests(state);
  ASSERT_TRUE(pass.ok()) << pass.error().joined();
  // Checked after both passes, so this also shows that a repeated pass leaves settled rows as they
  // are and the young queued row still waiting.
  for (const Row& r : rows) EXPECT_EQ(request_state(state, r.model), r.settled) << r.model;
}

}  // namespace
}  // namespace tovi::test
