// The toolbox's entry points that the router and the job queue call.
// The tools themselves are not built yet: every method is declined.
#pragma once

#include <filesystem>

#include "core/runtime/app_state.h"

namespace tovi {

MethodOutcome toolbox_handle(AppState& state, const std::string& method, const JsonArgs& args);
// One-time clean-up of old cut-out and erase model files; reports its own failures.
void migrate_legacy_vision_models(AppState& state);

}  // namespace tovi
