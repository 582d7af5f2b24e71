// addPaths and dropOnProject: the library methods that add files and folders
// chosen or dropped by the user, optionally into a project or turning
// folders into projects, one path at a time through index_paths. The
// dispatcher calls them directly, and the import queue when it replays them.
#pragma once

#include <string>

#include "core/runtime/app_state.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// `method` is "addPaths" ([paths, {projectId, mode}]) or "dropOnProject"
// ([paths, project id]); answers the ids of every path, in order.
Result<Json> add_paths(AppState& state, const std::string& method, const JsonArgs& args);

}  // namespace tovi
