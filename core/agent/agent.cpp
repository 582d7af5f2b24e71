#include "core/agent/agent.h"

namespace tovi {

Status serve_mcp_stdio() { return UserError("当前版本尚未提供 MCP 服务"); }

Status run_cli(const std::vector<std::string>&) { return UserError("当前版本尚未提供命令行"); }

void serve_local_api(AppState&) {}

MethodOutcome local_api_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

MethodOutcome skills_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

}  // namespace tovi
