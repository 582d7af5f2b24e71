/*
 * Builds the list of models with their states and allowed actions, and carries out the action a
 * caller picks. For each model gather_inputs collects the views of the neighbours, the store and
 * the request row, and catalogue_entry runs them through a chain of rules in which later ones
 * overrule earlier ones. model_action computes that entry again and accepts just the actions it
 * offers. The action then either goes into the request row for a detached worker process or is
 * called directly in a neighbour or a visual search function.
 */
#include "core/models/model_service.h"

#include <atomic>
#include <filesystem>
#include <limits>

#include "core/models/clip_helper.h"
#include "core/models/model_policy.h"
#include "core/models/model_requests.h"
#include "core/models/model_store.h"
#include "core/models/visual_ai.h"
#include "shared/model_pins.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;
namespace {

// Plain data with no lock, so it must be installed before other threads ask for it.
ModelNeighbours g_installed;
// Not owned: the table a test sets must outlive its use, and a null pointer brings the installed
// one back.
std::atomic<const ModelNeighbours*> g_test_neighbours{nullptr};

struct CatalogueRow {
  std::string_view id, title, name, description, category, license, backend;
};

// Versions and sizes are absent because catalogue_base and tool_rule fill them in. The ids are
// compared as literals throughout the rules, so a changed id must change there too.
constexpr CatalogueRow kCatalogue[] = {
    {"upscale", "AI 高清放大", "Real-ESRGAN", "将图片放大 2 倍或 4 倍。", "vision", "BSD-3-Clause", "NCNN"},
    {"erase", "AI 橡皮擦", "LaMa fp32", "修复图片中涂抹的区域。", "vision", "Apache-2.0", "ONNX Runtime CPU"},
    {"cutout", "AI 主体抠图", "BiRefNet lite", "提取前景，保存透明背景图片。", "vision", "MIT", "ONNX Runtime CPU"},
    {"qwen-asr", "语音搜索", "Qwen3-ASR 0.6B", "将音视频中的语音转写为可搜索文字。", "speech", "Apache-2.0",
     "Qwen CPU"},
    {"chinese-clip", "视觉搜索", "Chinese-CLIP ViT-Base", "按图像内容搜索，并查找相似图。", "search", "Apache-2.0",
     "ONNX Runtime"},
};

// These models get their status from the tool hook. "upscale" is among them although it has no
// place in the store, see is_store_model.
bool is_tool_model(std::string_view id) { return id == "upscale" || id == "cutout" || id == "erase"; }

// Accepts the JSON value true alone; a number 1 or the text "true" counts as false.
bool flag(const Json& object, const char* key) { return json_member(object, key) == Json(true); }

// done × 100 / total, saturating, within 0..100; 0 without a total.
int64_t percent(int64_t done, int64_t total) {
  if (total <= 0 || done <= 0) return 0;
  if (done >= total) return 100;
  // Multiplying such a count by 100 would overflow, so it answers 100. In the normal case 50 of
  // 200 gives 25.
  if (done > std::numeric_limits<int64_t>::max() / 100) return 100;
  return done * 100 / total;
}

// The entry under construction: the object plus the derived status.
struct Derived {
  Json entry;
  // Held apart from `entry` so that later rules can read and replace what earlier ones chose;
  // catalogue_entry writes the four values in at the end.
  std::string state;
  std::string reason;
  int64_t progress = 0;
  Json actions = Json::array();

  void add(const char* action) { actions.push_back(action); }
};

void tool_rule(Derived& d, const std::string& id, const ModelStatusInputs& in) {
  d.entry["toolId"] = id;
  if (const Json& reason = json_member(in.tool, "reason"); reason.is_string()) d.reason = reason.get<std::string>();
  const Json& setup = json_member(in.tool, "setup");
  // Has no weights to install or import here, so opening the tool is its one action and
  // `available` alone decides the state.
  if (id == "upscale") {
    d.add("open-tool");
    if (flag(in.tool, "available")) {
      if (const Json& backend = json_member(setup, "backend"); backend.is_string()) d.entry["backend"] = backend;
      d.state = "ready";
    } else {
      d.state = "not-installed";
    }
    return;
  }
  // Replaces the empty version and zero size of catalogue_base. store_rule later compares this
  // version with the installed one.
  d.entry["version"] = json_member(setup, "revision");
  d.entry["sizeBytes"] = json_member(setup, "bytes");
  d.entry["importExtensions"] = Json::array({"onnx"});
  // Returns before any action is added, since weights could not be run without the runtime.
  if (!flag(setup, "runtimeAvailable")) {
    d.state = "missing-runtime";
    return;
  }
  if (flag(setup, "ready")) {
    d.add("open-tool");
    d.add("remove");
    d.state = "ready";
    return;
  }
  d.add("install");
  d.add("import");
  // A tool that is not ready although the store has an active version points to damaged files, not
  // to a first install.
  d.state = in.store.active ? "corrupted" : "not-installed";
}

void clip_rule(Derived& d, const ModelStatusInputs& in) {
  d.entry["importMode"] = "folder";
  if (!in.clip_runtime) {
    d.reason = "当前安装缺少视觉搜索运行组件";
    d.state = "missing-runtime";
    return;
  }
  const auto pct = json_int(json_member(in.visual, "pct"));
  // Clamped to 0 to 100; a missing or negative value gives 0.
  d.progress = pct && *pct >= 0 ? std::min<int64_t>(*pct, 100) : 0;
  // The word of the running service is looked at first. The store decides only when that word is
  // none of the four below.
  const std::string word = member_text(in.visual, "state");
  const auto& active = in.store.active;
  if (word == "ready") {
    d.add("disable");
    d.add("remove");
    d.state = "ready";
  } else if (word == "loading") {
    d.add("cancel");
    d.state = "preparing";
  } else if (word == "downloading") {
    d.add("cancel");
    d.state = "downloading";
  } else if (word == "error") {
    d.reason = member_text(in.visual, "msg");
    for (const char* action : {"install", "import", "disable", "remove"}) d.add(action);
    // An error counts as corruption only if the store's own check failed too; with intact files or
    // no active version it is a plain failure.
    d.state = active && !active->intact ? "corrupted" : "failed";
  } else if (active && active->intact) {
    // Intact weights without a reported service state mean the feature is switched off, so
    // enabling it needs no new download.
    d.add("enable");
    d.add("remove");
    d.state = "disabled";
  } else if (active) {
    d.add("install");
    d.add("import");
    d.add("remove");
    d.reason = "已登记的视觉权重无法使用，请重新安装或回退。";
    d.state = "corrupted";
  } else {
    d.add("install");
    d.add("import");
    d.state = "not-installed";
  }
}

void speech_rule(Derived& d, const ModelStatusInputs& in) {
  d.entry["importMode"] = "folder";
  const Json& s = in.speech;
  if (!flag(s, "supported")) {
    d.reason = "当前安装缺少语音转写运行组件";
    d.state = "missing-runtime";
    return;
  }
  const Json& active = json_member(s, "active");
  // An "index" job uses the model without changing it, so it does not hide the ready state below.
  if (active.is_string() && active != "index") {
    const auto total = json_int(json_member(s, "total"));
    d.progress = total ? percent(member_int(s, "bytes"), *total) : 0;
    d.reason = member_text(s, "message");
    d.add("cancel");
    // A removal is shown as "installing". Otherwise the bytes decide: 50 of 200 give 25 and
    // "downloading", while a full count means "preparing".
    d.state = active == "remove" ? "installing" : d.progress < 100 ? "downloading" : "preparing";
    return;
  }
  if (flag(s, "ready")) {
    d.add("remove");
    d.state = "ready";
    return;
  }
  d.add("install");
  d.add("import");
  if (flag(s, "localAvailable")) d.add("reuse");
  const std::string message = member_text(s, "message");
  // The state hangs on this word in the speech module's message, so a new wording there would turn
  // "interrupted" into one of the two states below.
  if (message.find("中断") != std::string::npos) {
    d.reason = message;
    d.state = "interrupted";
  } else if (in.store.active) {
    d.reason = "已登记的语音权重缺失或无法打开，请重新安装或回退。";
    d.state = "corrupted";
  } else {
    d.state = "not-installed";
  }
}

void store_rule(Derived& d, const ModelStatusInputs& in) {
  const ActiveModelVersion& store = in.store;
  // An update is offered for working models alone; the other states bring their own install action
  // or must wait.
  if ((d.state == "ready" || d.state == "disabled") && store.active) {
    const Json& version = json_member(d.entry, "version");
    // A version that is no text or is empty is unknown and offers no update. With "b" in the entry
    // and "a" installed, the update is offered.
    if (version.is_string() && !version.get<std::string>().empty() && version != store.active->revision) {
      d.entry["updateAvailable"] = true;
      d.add("install");
    }
  }
  // Runs only if no earlier rule found anything better to say, so an old failed job does not mark
  // a working model as failed.
  if (d.state == "not-installed" && store.job) {
    if (store.job->state == "failed") {
      d.reason = "上次模型安装未通过校验或载入测试。";
      d.state = "failed";
    } else if (store.job->state == "interrupted") {
      d.reason = "上次模型安装中断，可以重试。";
      d.state = "interrupted";
    }
  }
  // A missing runtime is counted with the running operations because a rollback could not make the
  // model usable either.
  const bool busy =
      d.state == "preparing" || d.state == "installing" || d.state == "downloading" || d.state == "missing-runtime";
  if (!busy && store.previous && store.previous->intact) d.add("rollback");
}

void request_rule(Derived& d, const ModelStatusInputs& in) {
  if (!in.request) return;
  const ModelRequestView& row = *in.request;
  if (row.state == "queued" || row.state == "running") {
    // A queued or running request overrules every state found before. Imports, rollbacks and
    // removals all show as "installing".
    d.state = row.action == "install" ? "downloading" : "installing";
    d.progress = percent(row.done, row.total);
    // Drops the actions of the earlier rules, so nothing else can be started meanwhile. Rollback
    // and removal offer no cancel.
    d.actions = Json::array();
    if (row.action == "install" || row.action == "import") d.add("cancel");
  } else if (row.state == "failed") {
    d.reason = "上次模型操作失败，请检查文件、磁盘空间和运行组件后重试。";
    // The reason is replaced in any case, the state only when nothing is installed: a failed
    // reinstall leaves a ready model ready.
    if (d.state == "not-installed") d.state = "failed";
  } else if (row.state == "cancelled") {
    d.reason = "上次模型操作已取消。";
  } else if (row.state == "interrupted") {
    d.reason = "上次模型操作中断，可以重新开始。";
    if (d.state == "not-installed") d.state = "interrupted";
  }
}

Result<std::optional<ModelRequestView>> read_request(AppState& state, std::string_view model_id) {
  auto stmt = prepare(state.db, "SELECT action,state,done,total FROM model_service_requests WHERE model=?1");
  TOVI_TRY(stmt);
  stmt->bind(1, model_id);
  auto row = stmt->step();
  TOVI_TRY(row);
  // A model that never had a request has no row, which is no error.
  if (!*row) return std::optional<ModelRequestView>();
  return std::optional<ModelRequestView>(
      ModelRequestView{stmt->text(0), stmt->text(1), stmt->int64(2), stmt->int64(3)});
}

// The neighbours' and the store's view of one model.
Result<ModelStatusInputs> gather_inputs(AppState& state, const std::string& id) {
  ModelStatusInputs in;
  // "upscale" skips this and keeps an empty store view.
  if (is_store_model(id)) {
    auto store = open_model_store(state.db, model_store_root(state));
    TOVI_TRY(store);
    auto version = active_model_version(*store, id);
    TOVI_TRY(version);
    in.store = std::move(version).value();
  }
  const ModelNeighbours& next = model_neighbours();
  if (is_tool_model(id)) {
    // Without the hook the empty object has none of the flags that tool_rule looks for, so no tool
    // is shown as ready.
    in.tool = next.tool_status ? next.tool_status(state, id) : Json::object();
  } else if (id == "qwen-asr") {
    // An empty optional means that no neighbour answers to the method, which is kept apart from a
    // method that ran and failed.
    std::optional<Result<Json>> status;
    if (next.call_method) status = next.call_method(state, "speechStatus", {});
    if (!status) return UserError("语音模型状态不可用");
    if (!*status) return std::move(*status).error();
    in.speech = std::move(**status);
  } else {
    in.clip_runtime = probe_clip_helper(state);
    // Without the helper, clip_rule returns before it reads `visual`, so the status is not asked
    // for.
    if (in.clip_runtime) {
      auto visual = visual_ai_status(state);
      TOVI_TRY(visual);
      in.visual = std::move(visual).value();
    }
  }
  auto request = read_request(state, id);
  TOVI_TRY(request);
  in.request = std::move(request).value();
  return in;
}

Result<Json> model_list(AppState& state) {
  Json models = Json::array();
  for (std::string_view id : kCatalogueModels) {
    // Fails when the catalogue data cannot be read. Trouble with a model's state comes back as a
    // corrupted entry instead and leaves the rest of the list intact.
    auto entry = model_status_list(state, id);
    TOVI_TRY(entry);
    models.push_back(std::move(entry).value());
  }
  auto settings = model_settings_json(state);
  TOVI_TRY(settings);
  const Json capabilities{{"idleMinutes", true},
                          {"memoryBudgetMiB", true},
                          {"proxies", Json::array({"system", "direct"})},
                          {"root", true},
                          {"sources", Json::array({"huggingface"})}};
  return Json{{"capabilities", capabilities}, {"models", std::move(models)}, {"settings", std::move(settings).value()}};
}

// import's source: an existing folder for the models that take a folder,
// an existing regular file for the image models.
Status check_import_source(const std::string& id, const std::optional<std::string>& source) {
  if (!source) return UserError("请选择模型文件或文件夹");
  const fs::path path(*source);
  std::error_code ec;
  const bool folder = id == "qwen-asr" || id == "chinese-clip";
  // The overloads with `ec` do not throw, so a path that cannot be examined is refused like one of
  // the wrong kind.
  const bool fits = path.is_absolute() && (folder ? fs::is_directory(path, ec) : fs::is_regular_file(path, ec));
  if (!fits) return UserError("请选择有效的本机模型路径");
  return {};
}

Result<Json> queue_request(AppState& state, const std::string& id, const std::string& action,
                           const std::optional<std::string>& source) {
  unsigned char bytes[16];
  TOVI_TRY(random_bytes(bytes, sizeof bytes));
  // Names this one request, in 32 hex digits. A worker left over from an earlier request holds
  // another token and cannot settle this row.
  const std::string token = hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // One statement both tests and claims the row, so two processes cannot queue the same model
  // together. The final WHERE skips a row that is queued or running, and a settled one is reset
  // with its counts and cancel flag cleared.
  auto upsert = prepare(
      state.db,
      "INSERT INTO model_service_requests(model,token,action,state,source,started_at) VALUES(?1,?2,?3,'queued',?4,?5)"
      " ON CONFLICT(model) DO UPDATE SET token=excluded.token,action=excluded.action,source=excluded.source,"
      "started_at=excluded.started_at,state='queued',done=0,total=0,cancel=0"
      " WHERE model_service_requests.state NOT IN ('queued','running')");
  TOVI_TRY(upsert);
  upsert->bind(1, id).bind(2, token).bind(3, action).bind(5, now_ms());
  // A parameter left unbound is NULL in SQLite, which stands for a request without a source.
  if (source) upsert->bind(4, *source);
  TOVI_TRY(upsert->run());
  // No changed row means that the WHERE clause met a live request.
  if (sqlite3_changes64(state.db.get()) == 0) return UserError("此模型已有任务");
  // Without our own program the row stays queued; recovery settles it.
  std::error_code ec;
  // The link leads to the program now running, which is started again as the worker.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec.value(), "无法确定 tovi-core 程序路径");
  Command command;
  command.program = self.string();
  command.args = {"--worker", "modelServiceWork", to_compact(Json::array({id, token}))};
  // Hands over the folders of this state, so the worker opens the same library.
  command.env = {{"TOVI_DATA_DIR", state.data_dir.string()}, {"TOVI_RESOURCES", state.resources_dir.string()}};
  // start_detached gives the worker null streams and a waiter thread of its
  // own; the worker reports only through its request row.
  if (auto started = start_detached(command); !started) {
    // Left as "queued", the row would block every later request for the model. If settling it
    // fails too, that error is the one returned.
    if (auto settled = set_model_request_state(state, id, token, "failed"); !settled) return std::move(settled).error();
    return std::move(started).error();
  }
  return Json{{"state", "queued"}};
}

// What carries out a pair, none when the pair is queued: a neighbour's
// method by name, or one of this folder's own functions.
struct ModuleCall {
  // module_call sets either this name or `own`, not both, and model_action tests `own` first.
  const char* method = nullptr;
  bool with_source = false;
  Result<Json> (*own)(AppState& state) = nullptr;
};

std::optional<ModuleCall> module_call(const std::string& id, const std::string& action) {
  if (id == "qwen-asr") {
    if (action == "install") return ModuleCall{"speechInstall"};
    // Import and reuse share one method; the path passed along is what sets them apart.
    if (action == "import") return ModuleCall{"speechUseExisting", true};
    if (action == "reuse") return ModuleCall{"speechUseExisting"};
    if (action == "remove") return ModuleCall{"speechRemove"};
    if (action == "cancel") return ModuleCall{"speechCancel"};
  } else if (id == "chinese-clip") {
    if (action == "enable") return ModuleCall{.own = enable_visual_ai};
    // Turning the feature off is also how its loading is cancelled.
    if (action == "disable" || action == "cancel") return ModuleCall{.own = disable_visual_ai};
  }
  return std::nullopt;
}

// Tested before module_call, so a pair accepted here goes to the worker. Speech takes this way for
// rollback alone and otherwise uses its own module.
bool queued_pair(const std::string& id, const std::string& action) {
  const bool store_action = action == "install" || action == "import" || action == "rollback" || action == "remove";
  if (id == "erase" || id == "cutout" || id == "chinese-clip") return store_action;
  return id == "qwen-asr" && action == "rollback";
}

Result<Json> model_action(AppState& state, const JsonArgs& args) {
  const Json& id_arg = arg_at(args, 0);
  const Json& action_arg = arg_at(args, 1);
  if (!id_arg.is_string()) return UserError("缺少模型编号");
  if (!action_arg.is_string()) return UserError("缺少模型操作");
  const std::string id = id_arg.get<std::string>();
  const std::string action = action_arg.get<std::string>();
  // The state is worked out afresh, so an action that a page offered earlier is refused once it no
  // longer fits. An unknown model fails here as well.
  auto entry = model_status_list(state, id);
  if (!entry) return std::move(entry).error();
  bool allowed = false;
  for (const Json& offered : json_member(*entry, "actions"))
    if (offered == action) allowed = true;
  if (!allowed) return UserError("当前模型状态不允许该操作");
  std::optional<std::string> source;
  if (const Json& given = json_member(arg_at(args, 2), "source"); given.is_string()) source = given.get<std::string>();
  if (action == "import") {
    if (auto checked = check_import_source(id, source); !checked) return std::move(checked).error();
  }
  if (action == "cancel") {
    // The request row is tried first. If no live request was flagged, the cancel goes on to the
    // speech or visual module, and other models end at the refusal below.
    auto changed = cancel_model_request(state, id);
    if (!changed) return std::move(changed).error();
    if (*changed > 0) return Json{{"state", "cancelling"}};
  }
  if (queued_pair(id, action)) return json_result(queue_request(state, id, action, source));
  if (auto call = module_call(id, action)) {
    if (call->own) return call->own(state);
    JsonArgs call_args;
    // Import is the one call that sets with_source, and check_import_source has already refused an
    // import without a source.
    if (call->with_source) call_args.push_back(*source);
    return call_module_method(state, call->method, call_args);
  }
  return UserError("模型操作无法通过此接口执行");
}

enum class ModelMethod { kList, kAction, kConfigure };

Result<Json> model_service_handle(AppState& state, const MethodRow& row, const JsonArgs& args) {
  switch (static_cast<ModelMethod>(row.variant)) {
    case ModelMethod::kList:
      return json_result(model_list(state));
    case ModelMethod::kAction:
      return model_action(state, args);
    case ModelMethod::kConfigure:
      return json_result(update_model_settings(state, arg_at(args, 0)));
  }
  return unknown_method_error(row.name);
}

constexpr MethodRow kRows[] = {
    {.name = "modelList",
     .run = model_service_handle,
     .read_only = true,
     .variant = static_cast<int>(ModelMethod::kList)},
    {.name = "modelAction", .run = model_service_handle, .variant = static_cast<int>(ModelMethod::kAction)},
    {.name = "modelConfigure", .run = model_service_handle, .variant = static_cast<int>(ModelMethod::kConfigure)},
};

}  // namespace

void install_model_neighbours(ModelNeighbours neighbours) { g_installed = std::move(neighbours); }

void set_model_neighbours_for_testing(const ModelNeighbours* neighbours) { g_test_neighbours.store(neighbours); }

const ModelNeighbours& model_neighbours() {
  const ModelNeighbours* injected = g_test_neighbours.load();
  // Read again at each call, so a table set by a test takes effect at once and wins over the
  // installed one.
  return injected ? *injected : g_installed;
}

MethodRows model_service_methods() { return kRows; }

bool is_store_model(std::string_view model_id) {
  return model_id == "erase" || model_id == "cutout" || model_id == "qwen-asr" || model_id == "chinese-clip";
}

Result<Json> catalogue_base(std::string_view model_id) {
  for (const CatalogueRow& row : kCatalogue) {
    if (row.id != model_id) continue;
    // Models with neither pins nor source files below keep the empty version and zero size, which
    // tool_rule replaces for "erase" and "cutout".
    Json version = "";
    Json size = 0;
    if (model_id == "chinese-clip") {
      auto pins = clip_model_pins();
      TOVI_TRY(pins);
      version = pins->revision;
      size = source_files_bytes(pins->files);
    } else if (model_id == "qwen-asr") {
      auto files = speech_source_files();
      TOVI_TRY(files);
      version = kSpeechCheckpointRevision;
      size = source_files_bytes(*files);
    }
    return Json{{"actions", Json::array()},
                {"backend", row.backend},
                {"category", row.category},
                {"description", row.description},
                {"id", row.id},
                {"license", row.license},
                {"name", row.name},
                {"sizeBytes", size},
                {"title", row.title},
                {"version", version}};
  }
  return UserError("未知模型");
}

Json catalogue_entry(Json base, const ModelStatusInputs& in) {
  Derived d;
  d.entry = std::move(base);
  const std::string id = member_text(d.entry, "id");
  if (in.store.active) d.entry["installedVersion"] = in.store.active->revision;
  if (in.store.previous) d.entry["previousVersion"] = in.store.previous->revision;
  if (in.store.job)
    d.entry["lastInstall"] = Json{
        {"revision", in.store.job->revision}, {"state", in.store.job->state}, {"updatedAt", in.store.job->updated_at}};
  // The order matters: the model's own rule sets a state, store_rule refines it from that state,
  // and request_rule comes last so that a live request wins.
  if (is_tool_model(id)) {
    tool_rule(d, id, in);
  } else if (id == "qwen-asr") {
    speech_rule(d, in);
  } else {
    clip_rule(d, in);
  }
  if (is_store_model(id)) store_rule(d, in);
  request_rule(d, in);
  d.entry["state"] = d.state;
  d.entry["reason"] = d.reason;
  d.entry["progress"] = d.progress;
  d.entry["actions"] = std::move(d.actions);
  // A member of a local object is not moved implicitly, so without std::move the whole entry would
  // be copied.
  return std::move(d.entry);
}

Result<Json> model_status_list(AppState& state, std::string_view model_id) {
  auto base = catalogue_base(model_id);
  TOVI_TRY(base);
  const std::string id(model_id);
  auto inputs = gather_inputs(state, id);
  // A failure in the inputs does not fail the call; its text becomes the reason of the entry built
  // below. Only a failing catalogue_base returns an error.
  if (inputs) return catalogue_entry(std::move(base).value(), *inputs);
  // An entry that cannot be computed still offers its repair.
  Json entry = std::move(base).value();
  entry["state"] = "corrupted";
  entry["reason"] = inputs.error().joined();
  entry["progress"] = 0;
  entry["actions"] = Json::array({"install", "remove"});
  return entry;
}

Result<Json> call_module_method(AppState& state, const std::string& method, const JsonArgs& args) {
  std::optional<Result<Json>> outcome;
  if (const ModelNeighbours& next = model_neighbours(); next.call_method)
    outcome = next.call_method(state, method, args);
  // Reached when no hook is installed or when the hook does not know the method; an error of the
  // method itself is passed on unchanged.
  if (!outcome) return UserError("模型适配器接口缺失");
  return std::move(*outcome);
}

}  // namespace tovi
