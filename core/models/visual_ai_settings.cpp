/*
 * Keeps the visual search rows as JSON in the settings store; a state write replaces the whole
 * object, so its four members come from one call.
 */
#include "core/models/visual_ai_settings.h"

#include "core/runtime/settings_store.h"
#include "shared/platform_desktop.h"

namespace tovi {

// nlohmann's objects keep their members sorted, which is the order wanted.
Json visual_ai_state_json(const VisualAiState& state) {
  return Json{{"msg", state.msg}, {"pct", state.pct}, {"state", state.state}, {"time", state.time}};
}

Result<Json> read_visual_setting(AppState& state, std::string_view key) {
  return read_setting_json(state.db, std::string(key), Json(nullptr));
}

Status write_visual_setting(AppState& state, std::string_view key, const Json& value) {
  return replace_setting_json(state.db, std::string(key), value);
}

Result<bool> visual_ai_enabled(AppState& state) {
  auto value = read_visual_setting(state, "ai");
  if (!value) return std::move(value).error();
  // The type test comes first because get<bool> throws on null or a number; a missing row or a
  // stored 1 thus reads as off.
  return value->is_boolean() && value->get<bool>();
}

Status set_visual_ai_state(AppState& state, std::string_view word, std::string_view msg, uint64_t pct) {
  // Filled by position in the struct's order (state, msg, pct, time), not the JSON order.
  const VisualAiState written{std::string(word), std::string(msg), pct, now_ms()};
  return write_visual_setting(state, "native_ai_state", visual_ai_state_json(written));
}

}  // namespace tovi
