/*
 * Walks the stored boards and rewrites the asset numbers inside their JSON after assets were
 * merged. The single-merge form wraps its arguments in a list and calls the list form, which loads
 * the rows, lets retarget_document change each parsed document in memory and writes back those
 * that changed. No transaction is opened here, so an error can leave earlier boards rewritten
 * unless the caller rolls back.
 */
#include "core/boards/boards.h"

#include <unordered_set>

#include "core/boards/zurar_store.h"
#include "core/runtime/open_checks.h"
#include "shared/platform_desktop.h"

namespace tovi {

namespace {

struct Board {
  std::string id;
  std::string data;
};

// Rewrites the asset items of one board document; false when nothing changed.
Result<bool> retarget_document(Json& doc, int64_t kept, const std::unordered_set<int64_t>& removed) {
  if (!doc.is_object() || !doc.contains("nodes") || !doc["nodes"].is_array()) return UserError("画板数据损坏");
  bool changed = false;
  for (auto& node : doc["nodes"]) {
    if (!node.is_object()) continue;
    auto type = node.find("type");
    if (type == node.end() || *type != "asset") continue;
    auto asset = node.find("asset");
    if (asset == node.end()) continue;
    auto id = json_int(*asset);
    if (!id || !removed.contains(*id)) continue;
    *asset = kept;
    changed = true;
  }
  return changed;
}

}  // namespace

Status retarget_zurar_assets(Connection& db, int64_t kept, const std::vector<int64_t>& removed) {
  return retarget_zurar_assets(db, std::vector<ZurarRetarget>{{kept, removed}});
}

Status retarget_zurar_assets(Connection& db, const std::vector<ZurarRetarget>& merges) {
  if (merges.empty()) return {};
  auto exists = table_exists(db, "tovi_boards");
  if (!exists) return std::move(exists).error();
  if (!*exists) return {};
  // gone[i] holds the removed ids of merges[i]; both are read by the same index below.
  std::vector<std::unordered_set<int64_t>> gone;
  gone.reserve(merges.size());
  for (const ZurarRetarget& merge : merges) gone.emplace_back(merge.removed.begin(), merge.removed.end());
  std::vector<Board> boards;
  {
    // All rows are loaded and the read statement is closed before the first UPDATE, so the table
    // is not changed under an open SELECT.
    auto read = prepare(db, "SELECT id,data FROM tovi_boards");
    if (!read) return std::move(read).error();
    for (;;) {
      auto row = read->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      boards.push_back({read->text(0), read->text(1)});
    }
  }
  // Each board is read, rewritten for every merge in turn and written once;
  // its revision rises by one for each merge that changed it, as if the
  // merges had been applied one after another.
  for (const auto& board : boards) {
    auto doc = read_zurar_json(board.data);
    if (!doc) return std::move(doc).error();
    int64_t changes = 0;
    // Order matters because each merge sees the result of the one before: with 7 replaced by 5 and
    // then 5 by 9, an item on 7 ends on 9 and changes is 2.
    for (size_t i = 0; i < merges.size(); ++i) {
      auto changed = retarget_document(*doc, merges[i].kept, gone[i]);
      if (!changed) return std::move(changed).error();
      if (*changed) ++changes;
    }
    if (changes == 0) continue;
    auto write = prepare(db, "UPDATE tovi_boards SET data=?,rev=rev+?,updated=? WHERE id=?");
    if (!write) return std::move(write).error();
    write->bind(1, to_compact(*doc)).bind(2, changes).bind(3, now_ms()).bind(4, board.id);
    TOVI_TRY(write->run());
  }
  return {};
}

}  // namespace tovi
