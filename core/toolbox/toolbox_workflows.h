// Saved flows ("动作": named sequences of tool, tag, rating, project and
// export steps), the small key-value store `tool_state` that several
// toolbox modules share, and the handler of every toolbox method the entry
// does not answer itself: the flow methods here and in toolbox_flow_runs,
// the format, preview, reading-position and Live Photo methods in
// toolbox_formats.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"

namespace tovi {

// Creates the three tables, then answers `method` by its exact name; any
// other name is "未知工具中心操作 " followed by the name.
Result<Json> toolbox_workflows_handle(AppState& state, const std::string& method, const JsonArgs& args);

// The JSON value stored under `key`, null when there is none.
Result<Json> get_tool_state(AppState& state, const std::string& key);
// Stores `value` as compact JSON inside whatever transaction is open.
Status set_tool_state(AppState& state, const std::string& key, const Json& value);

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
