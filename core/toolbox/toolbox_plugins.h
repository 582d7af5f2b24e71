// Toolbox extensions: JSON manifests (table tool_plugins) whose
// contributions run a built-in tool with preset options, show chosen
// metadata fields of the selection in the page or an inspector window, or
// open files of given extensions with the desktop's default application.
#pragma once

#include <string>
#include <string_view>

#include "core/runtime/app_state.h"

namespace tovi {

// toolboxPlugins: every stored manifest with what each contribution needs
// now; the options' `nativePicker` and `nativeInspector` say what the
// desktop host offers.
Result<Json> list_plugins(AppState& state, const Json& options);
// toolboxPluginImport: checks and stores the manifest file the host's
// picker chose (replacing one stored under its id) and answers it; null
// when cancelled.
Result<Json> import_plugin(AppState& state, const JsonArgs& args);
// toolboxPluginToggle: [id, on, options]; switching on needs one
// contribution that can run now.
Result<Json> toggle_plugin(AppState& state, const JsonArgs& args);
// toolboxPluginRemove: deletes the extension with this id, if any.
Result<Json> remove_plugin(AppState& state, const std::string& id);
// toolboxPluginRun: [id, contribution id, selection, host path, host
// options]: runs the contribution of an enabled extension.
Result<Json> run_plugin(AppState& state, const JsonArgs& args);

// What one contribution needs now, folded into {available, reason,
// requirements}; the two flags say what the desktop host offers. Never fails.
Json plugin_contribution_status(AppState& state, const Json& contribution, bool native_picker, bool native_inspector);

// 1 to 96 bytes, each an ASCII letter or digit, ".", "_" or "-".
bool is_valid_plugin_id(std::string_view text);

// True when a string element of the list has a default application.
bool any_extension_has_default_app(const Json& extensions);

}  // namespace tovi
