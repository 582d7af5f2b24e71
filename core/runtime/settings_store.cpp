#include "core/runtime/settings_store.h"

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

Result<Json> read_setting_json(Connection& db, const std::string& key, const Json& fallback) {
  auto text = read_setting_text(db, key);
  if (!text) return std::move(text).error();
  if (!*text) return fallback;
  auto value = parse_setting_json(**text);
  return value ? std::move(*value) : fallback;
}

Status write_setting_json(Connection& db, const std::string& key, const Json& value) {
  auto write = prepare(db, "INSERT INTO settings VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!write) return std::move(write).error();
  write->bind(1, key).bind(2, to_compact(value));
  return write->run();
}

Status replace_setting_json(Connection& db, const std::string& key, const Json& value) {
  auto write = prepare(db, "INSERT OR REPLACE INTO settings VALUES(?,?)");
  if (!write) return std::move(write).error();
  write->bind(1, key).bind(2, to_compact(value));
  return write->run();
}

Result<int64_t> delete_setting(Connection& db, const std::string& key) {
  auto remove = prepare(db, "DELETE FROM settings WHERE key=?");
  if (!remove) return std::move(remove).error();
  remove->bind(1, key);
  TOVI_TRY(remove->run());
  return static_cast<int64_t>(sqlite3_changes64(db.get()));
}

}  // namespace tovi
