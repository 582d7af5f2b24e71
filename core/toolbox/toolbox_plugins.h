// Toolbox extensions: JSON manifests (table tool_plugins) whose
// contributions run a built-in tool with preset options, show chosen
// metadata fields of the selection in the page or an inspector window, or
// open files of given extensions with the desktop's default application.
// Every toolboxPlugin… name comes here, also from the native job queue.
#pragma once

#include <string>
#include <string_view>

#include "core/runtime/app_state.h"

namespace tovi {

Result<Json> tool_plugins_command(AppState& state, const std::string& method, const JsonArgs& args);

// What one contribution needs now, folded into {available, reason,
// requirements}; the two flags say what the desktop host offers. Never fails.
Json plugin_contribution_status(AppState& state, const Json& contribution, bool native_picker, bool native_inspector);

// 1 to 96 bytes, each an ASCII letter or digit, ".", "_" or "-".
bool is_valid_plugin_id(std::string_view text);

// True when a string element of the list has a default application.
bool any_extension_has_default_app(const Json& extensions);

}  // namespace tovi
