#include "core/service/router.h"

#include <cmath>
#include <unordered_set>

#include "core/agent/agent.h"
#include "core/boards/boards.h"
#include "core/library/dispatcher.h"
#include "core/library/import_queue.h"
#include "core/library/prompt_scan.h"
#include "core/models/models.h"
#include "core/runtime/diagnostics_report.h"
#include "core/runtime/jobs.h"
#include "core/runtime/platform_desktop.h"
#include "core/runtime/platform_texts.h"
#include "core/speech/speech.h"

namespace tovi {
namespace {

MethodOutcome capabilities_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return MethodOutcome::ok(system_capabilities(state));
}

MethodOutcome repair_prompt_metadata_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return MethodOutcome::from(repair_prompt_metadata(state));
}

MethodOutcome system_permissions_method(AppState&, const MethodRow&, const JsonArgs&) {
  return MethodOutcome::ok(Json{{"platform", kPlatformName}, {"supported", false}});
}

MethodOutcome model_service_work(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(run_model_service_worker(state, args));
}

// The worker-only rows carry the worker's body for `--worker`; the speech
// and visual workers have none in this build.
constexpr MethodRow kRouterRows[] = {
    {.name = "capabilities", .run = capabilities_method, .read_only = true},
    {.name = "repairPromptMetadata", .run = repair_prompt_metadata_method},
    {.name = "systemPermissions", .run = system_permissions_method},
    {.name = "speechWork", .worker_only = true},
    {.name = "visualAiWorker", .worker_only = true},
    {.name = "modelServiceWork", .run = model_service_work, .worker_only = true},
};

Result<Stmt> bound_statement(AppState& state, const std::string& sql, const JsonArgs& params) {
  auto stmt = prepare(state.db, sql);
  if (!stmt) return stmt;
  if (stmt->param_count() != static_cast<int>(params.size())) {
    return UserError("SQL 参数数量不匹配：需要 " + std::to_string(stmt->param_count()) + " 个，提供了 " +
                     std::to_string(params.size()) + " 个");
  }
  for (size_t i = 0; i < params.size(); ++i) stmt->bind_json(static_cast<int>(i + 1), params[i]);
  return stmt;
}

Json column_json(const Stmt& stmt, int col) {
  switch (sqlite3_column_type(stmt.get(), col)) {
    case SQLITE_INTEGER:
      return stmt.int64(col);
    case SQLITE_FLOAT: {
      const double v = stmt.real(col);
      return std::isfinite(v) ? Json(v) : Json();
    }
    case SQLITE_TEXT:
      return to_valid_utf8(stmt.text(col));
    default:  // NULL and BLOB
      return nullptr;
  }
}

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
  return join_method_rows({kRouterRows, library_methods(), import_queue_methods(), job_methods(),
                           diagnostics_methods(), agent_methods()});
}

Status install_core_methods() {
  static const Status installed = [] () -> Status {
    auto rows = core_method_rows();
    if (!rows) return std::move(rows).error();
    install_method_table(std::move(rows).value());
    return {};
  }();
  return installed;
}

MethodOutcome dispatch_command(AppState& state, const std::string& method, const JsonArgs& args) {
  const MethodRow* row = find_method(method);
  if (!row) return MethodOutcome::err(unknown_method_error(method));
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
  features["visualAi"] = capability_entry(probe_clip_helper(state), "当前安装缺少视觉检索组件");
  features["speech"] = capability_entry(speech_helpers_present(state), "当前安装缺少语音转写组件");
  features["capture"] = capability_entry(false, "当前安装缺少系统采集组件");
  features["pdf"] = capability_entry(tool_available(res, "tovi-board-pdf"), "当前安装缺少画板 PDF 渲染组件");
  features["pdfTextSelection"] = zurar_pdf_capability(state);
  return Json{{"arch", kArchName}, {"features", features}, {"platform", kPlatformName}, {"protocolVersion", 2}};
}

Result<int64_t> execute_json(AppState& state, const std::string& sql, const JsonArgs& params) {
  auto stmt = bound_statement(state, sql, params);
  if (!stmt) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (*row) return UserError("语句返回了结果行，应使用查询");
  return static_cast<int64_t>(sqlite3_changes64(state.db.get()));
}

Result<std::vector<Json>> query_json_rows(AppState& state, const std::string& sql, const JsonArgs& params) {
  auto stmt = bound_statement(state, sql, params);
  if (!stmt) return std::move(stmt).error();
  std::vector<std::string> names;
  for (int c = 0; c < stmt->columns(); ++c) names.push_back(to_valid_utf8(sqlite3_column_name(stmt->get(), c)));
  std::vector<Json> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    Json row = Json::object();
    for (int c = 0; c < stmt->columns(); ++c) row[names[c]] = column_json(*stmt, c);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tovi
