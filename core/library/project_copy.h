// A copy of a project: a new project named after it ("<name> 副本", then
// "<name> 副本 2", 3, ...) holding the same assets. The library dispatcher
// calls it for duplicateProject.
#pragma once

#include <cstdint>

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// Answers {"id", "name"} of the new project. Only the name and the asset
// links are carried over; links to assets whose row is gone are dropped.
// Fails with "找不到项目" for an unknown project, and leaves nothing behind
// on any failure.
Result<Json> duplicate_project(AppState& state, int64_t project);

}  // namespace tovi
