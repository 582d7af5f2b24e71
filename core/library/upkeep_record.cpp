/*
 * Keeps one key per upkeep task and builds the part of that key that depends on the asset change
 * count. A caller compares the stored key with a freshly built one, so both must come from the
 * same format.
 */
#include "core/library/upkeep_record.h"

namespace tovi {

Result<std::optional<ChangeCount>> read_change_count(Connection& db) {
  auto stmt = prepare(db, "SELECT token,n FROM asset_change_count WHERE id=1");
  if (!stmt) return std::move(stmt).error();
  return query_one(*stmt, [](Stmt& row) { return ChangeCount{row.int64(0), row.int64(1)}; });
}

// Format "a" with token 5 and n 12 gives "a|5:12|". The colon keeps token 1, n 23 apart from token
// 12, n 3.
std::string upkeep_key_prefix(std::string_view format, const ChangeCount& count) {
  return std::string(format) + '|' + std::to_string(count.token) + ':' + std::to_string(count.n) + '|';
}

Result<std::optional<std::string>> read_upkeep_record(Connection& db, std::string_view task) {
  auto stmt = prepare(db, "SELECT key FROM upkeep_done WHERE task=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, task);
  return query_one(*stmt, [](Stmt& row) { return row.text(0); });
}

Status write_upkeep_record(Connection& db, std::string_view task, const std::string& key) {
  auto stmt = prepare(db, "INSERT OR REPLACE INTO upkeep_done(task,key) VALUES(?,?)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, task).bind(2, key);
  return stmt->run();
}

}  // namespace tovi
