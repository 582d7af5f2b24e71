#include "core/agent/agent.h"

namespace tovi {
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
