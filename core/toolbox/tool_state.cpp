/*
 * Reads and writes JSON values as text in the `tool_state` table, and answers the format switches
 * from the same table. A failed read is passed up as an error, so `require_format_on` refuses work
 * when the switch can't be read as well as when it is off.
 */
#include "core/toolbox/tool_state.h"

#include "core/runtime/db.h"

namespace tovi {

Result<Json> get_tool_state(AppState& state, const std::string& key) {
  TOVI_ASSIGN_OR_RETURN(auto read, prepare(state.db, "SELECT data FROM tool_state WHERE key=?"));
  read.bind(1, key);
  TOVI_ASSIGN_OR_RETURN(auto data, query_one(read, [](Stmt& row) { return row.text(0); }));
  if (!data) return Json(nullptr);
  return parse_json(*data);
}

Status set_tool_state(AppState& state, const std::string& key, const Json& value) {
  auto write = prepare(state.db, "INSERT OR REPLACE INTO tool_state VALUES(?,?)");
  if (!write) return std::move(write).error();
  write->bind(1, key).bind(2, to_compact(value));
  return write->run();
}

Result<bool> is_format_off(AppState& state, std::string_view format_id) {
  auto stored = get_tool_state(state, "off:" + std::string(format_id));
  if (!stored) return std::move(stored).error();
  // A key with no row reads as null, which is not true, so a format is on until its switch is
  // stored.
  return *stored == true;
}

Status require_format_on(AppState& state, const std::string& format_id) {
  auto off = is_format_off(state, format_id);
  if (!off) return std::move(off).error();
  if (*off) return UserError("扩展已关闭");
  return {};
}

}  // namespace tovi
