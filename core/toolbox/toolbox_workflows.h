// Saved flows ("动作": named sequences of tool, tag, rating, project and
// export steps): checking and storing them, listing them with what each
// needs, removing them, and their files through the host's pickers. The
// runs of a flow live in toolbox_flow_runs; extensions share the needs of
// a tool step.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"

namespace tovi {

// toolboxFlows: every stored flow with its requirement summary (the
// options' `nativePicker` says whether the host has a picker), the
// projects an export step may name, and whether a run can be undone.
Result<Json> list_flows(AppState& state, const Json& options);
// toolboxFlowRemove: deletes the flow with this id, if any; answers null.
Result<Json> remove_flow(AppState& state, const std::string& id);
// toolboxFlowImport: stores the flow of the JSON file the host's picker
// chose; null when the user cancelled.
Result<Json> import_flow(AppState& state, const JsonArgs& args);
// toolboxFlowExport: writes the stored flow, pretty-printed, where the
// host's save picker chose; a failed write leaves a file already there
// whole. Null when the user cancelled.
Result<Json> export_flow(AppState& state, const JsonArgs& args);

// The stored flow with this id ("动作不存在" when there is none).
Result<Json> load_flow(AppState& state, const std::string& id);
// Checks a flow ({name, steps}) and stores it under a new id; answers the
// stored record {id, name, steps}.
Result<Json> save_flow(AppState& state, const Json& flow);
// True when `value` is a JSON string equal to one of `names`.
bool is_one_of(const Json& value, std::span<const std::string_view> names);

// Appends to `list` what running the tool with `options` needs, then the
// record of its switch (id "toolEnabled:<tool>") with `label` and `reason`,
// the reason kept even when the tool is on. A failed switch check counts
// as switched off.
void append_tool_needs(AppState& state, Json& list, const std::string& tool_id, const Json& options,
                       const std::string& label, const std::string& reason);
// The requirement summary of a flow's steps: each tool step's needs and
// switch, and the host's picker for export steps. Never fails.
Json flow_step_requirements(AppState& state, const Json& flow, bool picker_available);

}  // namespace tovi
