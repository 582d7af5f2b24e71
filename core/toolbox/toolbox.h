// The toolbox's entry: its method rows (listing and switching the tools of
// the catalogue, and the routes to runs, models, the upscaler, flows and
// extensions) and the runner the job thread calls for queued toolbox
// methods. Start-up joins the rows and families in core/service/router.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/method_table.h"

namespace tovi {

// The rows of every toolbox method this build answers.
MethodRows toolbox_methods();
// The families that answer toolbox names without a row.
std::vector<MethodFamily> toolbox_method_families();

// Runs one claimed job's method (the job thread's runner); no answer for a
// name outside the toolbox.
std::optional<Result<Json>> run_toolbox_job(AppState& state, const std::string& method, const JsonArgs& args);

}  // namespace tovi
