#include "core/agent/agent.h"

namespace tovi {

MethodOutcome skills_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

}  // namespace tovi
