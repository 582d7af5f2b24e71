// Values in the library's settings table: reading one stored value as text
// and as JSON (for the setting method) and the import pause switch that the
// import queue and the catalogue upkeep obey (setPaused).
#pragma once

#include <optional>
#include <string>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/json.h"

namespace tovi {

// The stored text of `key`; none when there is no row or its value is NULL.
Result<std::optional<std::string>> read_setting_text(Connection& db, const std::string& key);

// The stored text as JSON; none when it is not valid JSON.
std::optional<Json> parse_setting_json(const std::string& text);

// setPaused: keeps the compact JSON text of `value` under nativePause;
// the text "true" pauses imports and the catalogue upkeep.
Status set_import_paused(AppState& state, const Json& value);

}  // namespace tovi
