// The small key-value store `tool_state` that several toolbox modules
// share (the flow undo record, reading positions, the format switches),
// and the format extensions' on/off switches kept in it ("off:" + id
// holding JSON true). Nothing here knows which tools or formats exist.
#pragma once

#include <string>
#include <string_view>

#include "core/runtime/app_state.h"

namespace tovi {

// The JSON value stored under `key`, null when there is none.
Result<Json> get_tool_state(AppState& state, const std::string& key);
// Stores `value` as compact JSON inside whatever transaction is open.
Status set_tool_state(AppState& state, const std::string& key, const Json& value);

// Whether the user switched the format extension off.
Result<bool> is_format_off(AppState& state, std::string_view format_id);
// Fails with "扩展已关闭" when the format's switch holds JSON true.
Status require_format_on(AppState& state, const std::string& format_id);

}  // namespace tovi
