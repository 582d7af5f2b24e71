// Running a saved flow over a selection, step by step, and taking back
// the library changes of the last run. Every run keeps what it changed in
// the undo record (tool_state "undo"): the assets it created, the tag and
// project links it added and the ratings it set.
#pragma once

#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

// Applies the flow to the selection (a JSON array of asset ids); `options`
// holds `exportDirectory`, the folder the host chose for export steps.
// Answers the run's messages joined by line feeds, or "动作已执行".
Result<Json> run_flow(AppState& state, const std::string& flow_id, const Json& selection, const Json& options);

// Hides the last run's created assets and removes its links and ratings
// where they are still as the run left them; one transaction.
Result<Json> undo_flow_run(AppState& state);

}  // namespace tovi
