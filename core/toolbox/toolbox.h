// The toolbox's entry points that start-up and the job thread call. The
// tools themselves are not built yet: every job method is declined.
#pragma once

#include <filesystem>

#include "core/runtime/app_state.h"

namespace tovi {

// Runs one claimed job's method (the job thread's runner).
MethodOutcome run_toolbox_job(AppState& state, const std::string& method, const JsonArgs& args);
// One-time clean-up of old cut-out and erase model files; reports its own failures.
void migrate_legacy_vision_models(AppState& state);

}  // namespace tovi
