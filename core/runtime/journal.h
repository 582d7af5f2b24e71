// The file-operation journal: every change to library files is planned in
// a row before any file moves, so a crash can be rolled back at start-up.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

// Rolls back every operation a crash left 'prepared'.
Status recover_file_operations(AppState& state);

}  // namespace tovi
