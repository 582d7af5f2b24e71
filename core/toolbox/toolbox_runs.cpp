#include "core/toolbox/toolbox_runs.h"

#include "core/toolbox/toolbox.h"
#include "core/toolbox/toolbox_capabilities.h"

namespace tovi {

Result<Json> run_tool_batch(AppState& state, const std::string& tool_id, const Json&, const Json&) {
  if (!find_tool(tool_id)) return UserError("未知工具");
  auto disabled = is_tool_disabled(state, tool_id);
  if (!disabled) return std::move(disabled).error();
  if (*disabled) return UserError("工具已关闭");
  const Json summary = tool_requirements(state, tool_id);
  const Json& reason = summary["reason"];
  if (reason.is_string() && !reason.get<std::string>().empty()) return UserError(reason.get<std::string>());
  return UserError("当前版本尚未提供工具运行");
}

}  // namespace tovi
