#include "core/agent/agent.h"

namespace tovi {
namespace {

MethodOutcome agent_control_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(agent_control(args, state));
}

constexpr MethodRow kRows[] = {
    {.name = "agentControl", .run = agent_control_method},
};

}  // namespace

MethodRows agent_methods() { return kRows; }

}  // namespace tovi
