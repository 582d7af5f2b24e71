#include "core/service/router.h"

#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "core/accounts/auth_methods.h"
#include "core/accounts/gateway_jobs.h"
#include "core/accounts/gateway_methods.h"
#include "core/accounts/gateway_registry.h"
#include "core/agent/agent.h"
#include "core/agent/skills.h"
#include "core/boards/boards.h"
#include "core/boards/zurar_media_methods.h"
#include "core/boards/zurar_pdf.h"
#include "core/boards/zurar_store.h"
#include "core/capture/capture.h"
#include "core/feedback/feedback_reports.h"
#include "core/library/dispatcher.h"
#include "core/library/file_layout.h"
#include "core/library/file_ops.h"
#include "core/library/import_queue.h"
#include "core/library/ingest.h"
#include "core/library/ingest_undo.h"
#include "core/library/library_neighbours.h"
#include "core/library/prompt_scan.h"
#include "core/models/model_policy.h"
#include "core/models/model_service.h"
#include "core/models/models.h"
#include "core/prompts/prompts.h"
#include "core/runtime/diagnostics_report.h"
#include "core/runtime/jobs.h"
#include "core/speech/speech.h"
#include "core/toolbox/toolbox.h"
#include "core/toolbox/toolbox_capabilities.h"
#include "core/toolbox/toolbox_vision_install.h"
#include "shared/platform_desktop.h"
#include "shared/platform_texts.h"

namespace tovi {
namespace {

Result<Json> capabilities_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return Json(system_capabilities(state));
}

Result<Json> system_permissions_method(AppState&, const MethodRow&, const JsonArgs&) {
  return Json{{"platform", kPlatformName}, {"supported", false}};
}

// Files dropped on a board join the library through the one ingest road,
// without a project.
Result<std::vector<int64_t>> index_board_file(AppState& state, const std::string& path) {
  return index_paths(state, path, std::nullopt);
}

// A board package's media files, added in order as one run (measured by
// the run itself when they were not measured ahead). HEIC and JPEG XL files
// are read through a preview decoded under their asset's id, which only the
// whole road makes, so each of them takes it by itself between the runs
// around it.
Result<ZurarMeasuredAdd> index_measured_board_files(AppState& state, std::vector<ZurarMeasuredFile> files) {
  ZurarMeasuredAdd added;
  added.ids.resize(files.size());
  std::vector<MeasuredFile> run;
  std::vector<size_t> places;
  const auto add_run = [&]() -> Status {
    if (run.empty()) return {};
    auto batch = index_measured_files(state, std::move(run));
    TOVI_TRY(batch);
    for (size_t i = 0; i < places.size(); ++i) added.ids[places[i]] = std::move(batch->ids[i]);
    added.settle.insert(added.settle.end(), batch->scan_later.begin(), batch->scan_later.end());
    run.clear();
    places.clear();
    return {};
  };
  for (size_t i = 0; i < files.size(); ++i) {
    ZurarMeasuredFile& file = files[i];
    if (!preview_format(file.path)) {
      run.push_back({file.path.native(), std::move(file.measured), std::move(file.sha256)});
      places.push_back(i);
      continue;
    }
    TOVI_TRY(add_run());
    auto ids = index_board_file(state, file.path.native());
    TOVI_TRY(ids);
    added.ids[i] = std::move(ids).value();
  }
  TOVI_TRY(add_run());
  return added;
}

// What the library does with a package's new assets once they are
// committed: the prompt metadata the road left to read, and speech search
// when it is automatic.
void settle_board_files(AppState& state, const std::vector<int64_t>& assets) {
  if (auto st = scan_prompt_metadata_batch(state, assets); !st)
    std::fprintf(stderr, "提示词批量读取：%s\n", st.error().message.c_str());
  auto_index_speech(state);
}

// The library's merges of duplicates, pointed at boards.
Status retarget_board_assets(Connection& db, const std::vector<DuplicateMerge>& merges) {
  std::vector<ZurarRetarget> retargets;
  retargets.reserve(merges.size());
  for (const DuplicateMerge& merge : merges) retargets.push_back({merge.kept, merge.removed});
  return retarget_zurar_assets(db, retargets);
}

// Another module's method for the model service: its row's handler, or
// no answer without a row (worker-only rows are no module interface).
std::optional<Result<Json>> module_method(AppState& state, const std::string& method, const JsonArgs& args) {
  const MethodRow* row = find_method(method);
  if (!row || row->worker_only) return std::nullopt;
  return row->run(state, *row, args);
}

// Media a gateway job downloaded joins the library in its canvas's project.
Result<std::vector<int64_t>> index_gateway_file(AppState& state, const std::string& path, int64_t project) {
  return index_paths(state, path, project);
}

// What the page polls while work runs in the background: the import
// queue's counters with the gateways' and visual search's status. Served
// by the read workers, since all three only read.
Status add_background_status(AppState& state, Json& progress) {
  TOVI_ASSIGN_OR_RETURN(Json gateways, gateway_status_list(state));
  TOVI_ASSIGN_OR_RETURN(Json visual, visual_ai_status(state));
  progress["clis"] = std::move(gateways);
  progress["ai"] = std::move(visual);
  return {};
}

Result<Json> native_progress_method(AppState& state, const MethodRow&, const JsonArgs&) {
  TOVI_ASSIGN_OR_RETURN(Json progress, import_progress(state));
  TOVI_TRY(add_background_status(state, progress));
  return progress;
}

// The worker-only rows carry the worker's body for `--worker`.
constexpr MethodRow kRouterRows[] = {
    {.name = "nativeProgress", .run = native_progress_method, .read_only = true},
    {.name = "capabilities", .run = capabilities_method, .read_only = true},
    {.name = "repairPromptMetadata", .run = state_handler<repair_prompt_metadata>},
    {.name = "systemPermissions", .run = system_permissions_method},
    {.name = "modelServiceWork", .run = args_handler<run_model_service_worker>, .worker_only = true},
};

}  // namespace

Result<std::vector<MethodRow>> join_method_rows(std::initializer_list<MethodRows> parts) {
  std::vector<MethodRow> rows;
  std::unordered_set<std::string_view> names;
  for (MethodRows part : parts) {
    for (const MethodRow& row : part) {
      if (!names.insert(row.name).second) return UserError("方法名重复：" + std::string(row.name));
      if (!row.run && !row.worker_only) return UserError("方法缺少处理函数：" + std::string(row.name));
      rows.push_back(row);
    }
  }
  return rows;
}

Result<std::vector<MethodRow>> core_method_rows() {
  return join_method_rows({kRouterRows, library_methods(), account_methods(), gateway_methods(), import_queue_methods(),
                           job_methods(), diagnostics_methods(), agent_methods(), skills_methods(), toolbox_methods(),
                           board_methods(), prompt_methods(), board_media_methods(), feedback_methods(),
                           speech_methods(), model_service_methods(), visual_ai_methods(), capture_methods()});
}

Status install_core_methods() {
  static const Status installed = []() -> Status {
    auto rows = core_method_rows();
    if (!rows) return std::move(rows).error();
    std::vector<MethodFamily> families = toolbox_method_families();
    families.push_back(skills_method_family());
    families.push_back(speech_method_family());
    families.push_back(capture_method_family());
    install_method_table(std::move(rows).value(), std::move(families));
    set_zurar_file_indexer(index_board_file);
    set_zurar_measured_indexer(index_measured_board_files, settle_board_files, take_back_folder_assets);
    install_library_neighbours({.reset_model_state = reset_model_state,
                                .retarget_board_assets = retarget_board_assets,
                                .add_background_status = add_background_status});
    install_model_neighbours({.tool_status = tool_status,
                              .call_method = module_method,
                              .rollback_vision_model = rollback_vision_model,
                              .remove_vision_model = remove_vision_model,
                              .rollback_speech_model = rollback_speech_model});
    set_gateway_file_indexer(index_gateway_file);
    set_media_added_hook(auto_index_speech);
    // The settings keys their owners guard from the generic settings methods.
    register_gateway_setting_keys();
    register_model_setting_keys();
    return {};
  }();
  return installed;
}

Result<Json> dispatch_command(AppState& state, const std::string& method, const JsonArgs& args) {
  const MethodRow* row = find_method(method);
  if (!row) return unknown_method_error(method);
  return run_method(state, *row, args);
}

Json capability_entry(bool available, const std::string& reason) {
  if (available) return Json{{"available", true}};
  return Json{{"available", false}, {"reason", reason}};
}

Json system_capabilities(AppState& state) {
  const auto& res = state.resources_dir;
  Json features = Json::object();
  features["mediaImport"] = capability_entry(tool_available(res, "ffmpeg") && tool_available(res, "ffprobe"),
                                             "当前安装缺少 FFmpeg 或 FFprobe");
  features["visualAi"] = capability_entry(visual_ai_available(state), "当前安装缺少视觉检索组件");
  features["speech"] = capability_entry(speech_helpers_present(state), "当前安装缺少语音转写组件");
  features["capture"] = capability_entry(false, "当前安装缺少系统采集组件");
  features["pdf"] = capability_entry(tool_available(res, "tovi-board-pdf"), "当前安装缺少画板 PDF 渲染组件");
  features["pdfTextSelection"] = zurar_pdf_capability(state);
  return Json{{"arch", kArchName}, {"features", features}, {"platform", kPlatformName}, {"protocolVersion", 2}};
}

}  // namespace tovi
