// The toolbox's entry points that the router and the job queue call.
// The tools themselves are not built yet: every method is declined.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

MethodOutcome toolbox_handle(AppState& state, const std::string& method, const JsonArgs& args);

}  // namespace tovi
