// Tool runs over a selection (toolboxRun, flow steps, extension tools):
// the checks every run begins with, then one chunk after another with
// progress and cancellation between chunks.
#pragma once

#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

Result<Json> run_tool_batch(AppState& state, const std::string& tool_id, const Json& selection, const Json& options);

}  // namespace tovi
