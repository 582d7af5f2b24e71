/*
 * Turns an agentControl call into one operation on the agent doors: the first argument names it,
 * the second carries its payload, and the table row at the end makes it reachable by the router.
 */
#include "core/agent/agent.h"

namespace tovi {

Result<Json> agent_control(const JsonArgs& args, AppState& state) {
  const Json& first = arg_at(args, 0);
  // A first argument that is not a string means "status".
  const std::string op = first.is_string() ? first.get<std::string>() : "status";
  const Json& payload = arg_at(args, 1);
  if (op == "status") return local_agent_status(state);
  if (op == "save") {
    TOVI_TRY(save_from_payload(state, payload));
    // Reached only once the save has succeeded; the status is read afterwards.
    serve_local_api(state);
    return local_agent_status(state);
  }
  if (op == "rotateToken") {
    TOVI_TRY(rotate_token(state));
    return local_agent_status(state);
  }
  if (op == "installCli") return install_cli(state);
  if (op == "uninstallCli") return uninstall_cli();
  if (op == "connectClient") return connect_client(state, payload);
  return UserError("未知 agentControl 操作：" + op);
}

namespace {

Result<Json> agent_control_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(agent_control(args, state));
}

constexpr MethodRow kRows[] = {
    {.name = "agentControl", .run = agent_control_method},
};

}  // namespace

MethodRows agent_methods() { return kRows; }

}  // namespace tovi
