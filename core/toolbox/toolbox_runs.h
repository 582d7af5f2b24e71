// Tool runs over a selection (toolboxRun). The checks every run begins with
// are here; running the tools themselves is not built yet, so a run that
// passes them is refused with a sentence saying so.
#pragma once

#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

Result<Json> run_tool_batch(AppState& state, const std::string& tool_id, const Json& selection, const Json& options);

}  // namespace tovi
