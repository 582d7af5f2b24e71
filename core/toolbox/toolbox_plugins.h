// Toolbox extensions described by JSON manifests (every toolboxPlugin…
// name). Not built yet: every name is refused as an unknown operation.
#pragma once

#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

Result<Json> tool_plugins_command(AppState& state, const std::string& method, const JsonArgs& args);

}  // namespace tovi
