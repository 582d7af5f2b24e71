// The toolbox's entry: its method rows (the catalogue of 18 tools, their
// on/off switches, and the routes to runs, models, the upscaler, flows and
// extensions), the runner the job thread calls for queued toolbox methods,
// and the per-tool status the model service shows. Start-up joins the rows
// and families in core/service/router.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/method_table.h"

namespace tovi {

// One row of the built-in catalogue; `kinds` is comma-separated.
struct ToolDescriptor {
  std::string_view id;
  std::string_view group;
  std::string_view name;
  std::string_view description;
  std::string_view kinds;
};

// The descriptor with exactly this id, or null.
const ToolDescriptor* find_tool(std::string_view id);

// The rows of every toolbox method this build answers.
MethodRows toolbox_methods();
// The families that answer toolbox names without a row.
std::vector<MethodFamily> toolbox_method_families();

// Runs one claimed job's method (the job thread's runner).
MethodOutcome run_toolbox_job(AppState& state, const std::string& method, const JsonArgs& args);

// Whether the user switched the tool off (a tool_disabled row).
Result<bool> is_tool_disabled(AppState& state, const std::string& tool_id);
// The tool's requirement summary plus its `setup` record; never fails.
Json tool_status(AppState& state, const std::string& tool_id);

// Adopts verified cut-out and erase model files of the older per-tool folder
// into the model store once at start-up; reports its own failures.
void migrate_legacy_vision_models(AppState& state);

}  // namespace tovi
