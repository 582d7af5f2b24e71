#include "core/library/library_settings.h"

namespace tovi {

Result<std::optional<std::string>> read_setting_text(Connection& db, const std::string& key) {
  auto read = prepare(db, "SELECT value FROM settings WHERE key=?");
  if (!read) return std::move(read).error();
  read->bind(1, key);
  auto row = read->step();
  if (!row) return std::move(row).error();
  if (!*row || read->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(read->text(0));
}

std::optional<Json> parse_setting_json(const std::string& text) {
  auto value = parse_json(text);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

Status set_import_paused(AppState& state, const Json& value) {
  auto write = prepare(state.db, "INSERT OR REPLACE INTO settings VALUES('nativePause',?)");
  if (!write) return std::move(write).error();
  write->bind(1, to_compact(value));
  return write->run();
}

}  // namespace tovi
