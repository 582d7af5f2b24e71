// Storage roots: the listing of the library's own folder and the outside
// folders files were added from, the reconnection of an outside folder that
// was moved, and relocate_storage, the rewriter of stored absolute paths
// that reconnection and the restore of a backup share. The dispatcher calls
// the methods; restore calls relocate_storage on its staged database.
#pragma once

#include <string_view>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// Method storageRoots: every root with its file count and whether the file
// system can report on its folder now.
Result<Json> storage_roots(AppState& state);

// Method storageReconnect [root id, new folder]: proves every file of a
// linked root below the new folder (size, and SHA-256 where known), then
// moves every stored path below the old folder there, in one transaction.
Result<Json> storage_reconnect(AppState& state, const JsonArgs& args);

// Rewrites every stored path below `old_root` so that it lies below
// `new_root`, in the caller's transaction. In restore mode only paths into
// the managed folders and the owned root move; linked paths stay.
Status relocate_storage(Connection& db, std::string_view old_root, std::string_view new_root, bool restore);

}  // namespace tovi
