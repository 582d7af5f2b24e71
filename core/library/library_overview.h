// The methods about the library as a whole: the overview counts (stats),
// generic settings values (setting, setSetting), facts about the library and
// the machine (systemInfo), a scrubbed copy of library.db (backupNow) and
// the outside links (webServices, openToviWebsite). The dispatcher calls them.
#pragma once

#include "core/runtime/app_state.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

Result<Json> library_stats(AppState& state);

// setting [key, default]: the stored JSON, else the default; a key its
// owner registered as guarded (settings_store.h) answers the default unread
// or its value without the secret members.
Result<Json> read_setting(AppState& state, const JsonArgs& args);

// setSetting [key, value]: refuses the guarded keys with their owner's words.
Result<Json> write_setting(AppState& state, const JsonArgs& args);

// Never fails: each fact that cannot be read takes its fallback.
Json system_info(AppState& state);

// A scrubbed online copy of library.db as backups/library-<ms>.db, moved
// into place under a free name ("-2", "-3", … before ".db" when taken).
Result<Json> backup_now(AppState& state);

Json web_service_list();

Result<Json> open_tovi_website();

}  // namespace tovi
