// The import pause switch that the import queue and the catalogue upkeep
// obey (setPaused), kept in the library's settings table.
#pragma once

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// setPaused: keeps the compact JSON text of `value` under nativePause;
// the text "true" pauses imports and the catalogue upkeep.
Status set_import_paused(AppState& state, const Json& value);

}  // namespace tovi
