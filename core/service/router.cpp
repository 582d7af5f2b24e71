#include "core/service/router.h"

#include <cmath>

#include "core/accounts/accounts.h"
#include "core/agent/agent.h"
#include "core/boards/boards.h"
#include "core/library/dispatcher.h"
#include "core/library/handlers.h"
#include "core/library/prompt_scan.h"
#include "core/models/models.h"
#include "core/prompts/prompts.h"
#include "core/runtime/diagnostics.h"
#include "core/runtime/diagnostics_report.h"
#include "core/runtime/jobs.h"
#include "core/runtime/platform_desktop.h"
#include "core/runtime/platform_texts.h"
#include "core/speech/speech.h"
#include "core/toolbox/toolbox.h"

namespace tovi {
namespace {

MethodOutcome diagnostics_link(AppState&, const std::string& method, const JsonArgs& args) {
  return diagnostics_handle(method, args);
}

// The router's own names that sit between the model service and accounts.
MethodOutcome router_early(AppState& state, const std::string& method, const JsonArgs&) {
  if (method == "speechWork" || method == "visualAiWorker" || method == "modelServiceWork")
    return MethodOutcome::err(UserError("此方法仅供后台进程使用"));
  if (method == "capabilities") return MethodOutcome::ok(system_capabilities(state));
  if (method == "repairPromptMetadata") return MethodOutcome::from(repair_prompt_metadata(state));
  return MethodOutcome::not_mine();
}

MethodOutcome router_late(AppState&, const std::string& method, const JsonArgs&) {
  if (method == "systemPermissions")
    return MethodOutcome::ok(Json{{"platform", kPlatformName}, {"supported", false}});
  return MethodOutcome::not_mine();
}

constexpr MethodHandler kChain[] = {
    browser_media_handle, diagnostics_link,  recordings_handle, model_service_handle,
    router_early,         auth_handle,       jobs_handle,       visual_ai_handle,
    gateways_handle,      boards_handle,     toolbox_handle,    capture_speech_handle,
    duplicates_handle,    skills_handle,     prompt_mcp_handle, local_api_handle,
    router_late,          library_handle,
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

MethodOutcome dispatch_command(AppState& state, const std::string& method, const JsonArgs& args) {
  for (MethodHandler handler : kChain) {
    MethodOutcome outcome = handler(state, method, args);
    if (!outcome.is_not_mine()) return outcome;
  }
  return MethodOutcome::not_mine();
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
