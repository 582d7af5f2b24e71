// The restore of a full backup into a new library folder (method
// storageRestore): every byte is checked against the manifest first, then
// the library is assembled in a staging folder beside the target, checked
// again and published by one never-replacing rename. The running library is
// never written. The dispatcher calls it.
#pragma once

#include "core/runtime/app_state.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// Method storageRestore [backup folder, target folder].
Result<Json> storage_restore(AppState& state, const JsonArgs& args);

}  // namespace tovi
