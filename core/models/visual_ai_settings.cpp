#include "core/models/visual_ai_settings.h"

#include "shared/platform_desktop.h"

namespace tovi {

// nlohmann's objects keep their members sorted, which is the order wanted.
Json visual_ai_state_json(const VisualAiState& state) {
  return Json{{"msg", state.msg}, {"pct", state.pct}, {"state", state.state}, {"time", state.time}};
}

Result<Json> read_visual_setting(AppState& state, std::string_view key) {
  auto read = prepare(state.db, "SELECT value FROM settings WHERE key=?");
  if (!read) return std::move(read).error();
  read->bind(1, key);
  auto row = read->step();
  if (!row) return std::move(row).error();
  if (!*row || read->is_null(0)) return Json(nullptr);
  auto value = parse_json(read->text_view(0));
  return value ? std::move(value).value() : Json(nullptr);
}

Status write_visual_setting(AppState& state, std::string_view key, const Json& value) {
  auto write = prepare(state.db, "INSERT OR REPLACE INTO settings(key,value) VALUES(?,?)");
  if (!write) return std::move(write).error();
  write->bind(1, key);
  write->bind(2, to_compact(value));
  return write->run();
}

Result<bool> visual_ai_enabled(AppState& state) {
  auto value = read_visual_setting(state, "ai");
  if (!value) return std::move(value).error();
  return value->is_boolean() && value->get<bool>();
}

Status set_visual_ai_state(AppState& state, std::string_view word, std::string_view msg, uint64_t pct) {
  const VisualAiState written{std::string(word), std::string(msg), pct, now_ms()};
  return write_visual_setting(state, "native_ai_state", visual_ai_state_json(written));
}

}  // namespace tovi
