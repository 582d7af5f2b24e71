// addPaths and dropOnProject: the library methods that add files and folders
// chosen or dropped by the user, optionally into a project or turning
// folders into projects, one path at a time through index_paths. The
// library's rows call them directly, and the import queue when it replays them.
#pragma once

#include <string>
#include <vector>

#include "core/runtime/app_state.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The two methods' argument forms: addPaths ([paths, {projectId, mode}])
// and dropOnProject ([paths, project id]).
enum class AddPathsForm { kAddPaths, kDropOnProject };

// Answers the ids of every path, in order.
Result<Json> add_paths(AppState& state, AddPathsForm form, const JsonArgs& args);

// What an add of `paths` that answered `ids` left out or could not read,
// for a person at a terminal: one line per reason, with the count and up
// to five of the paths. No lines when everything came in readable.
Result<std::vector<std::string>> add_paths_report(AppState& state, const Json& paths, const Json& ids);

}  // namespace tovi
