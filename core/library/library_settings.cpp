/*
 * Passes the pause value on unchecked; a failed write reaches the caller.
 */
#include "core/library/library_settings.h"

#include "core/runtime/settings_store.h"

namespace tovi {

Status set_import_paused(AppState& state, const Json& value) {
  return replace_setting_json(state.db, "nativePause", value);
}

}  // namespace tovi
