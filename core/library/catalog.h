// Catalogue upkeep: one pass per maintenance round keeps the library in
// step with the disk — expires old trash, rescans watched sources for new
// and changed files, marks assets whose files were deleted as gone, fills
// missing video frames, and stamps the library as changed when it did any
// of that. It never deletes an asset row or touches a user's file.
#pragma once

#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

// One pass on the maintenance thread's own state.
Status catalog_tick(AppState& state);

// Writes the library-changed stamp `nativeChange`.
Status touch_library_change(AppState& state, const std::string& stamp);

}  // namespace tovi
