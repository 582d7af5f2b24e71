#include "core/boards/boards.h"

#include <unordered_set>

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
  auto exists = table_exists(db, "tovi_boards");
  if (!exists) return std::move(exists).error();
  if (!*exists) return {};
  const std::unordered_set<int64_t> gone(removed.begin(), removed.end());
  std::vector<Board> boards;
  {
    auto read = prepare(db, "SELECT id,data FROM tovi_boards");
    if (!read) return std::move(read).error();
    for (;;) {
      auto row = read->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      boards.push_back({read->text(0), read->text(1)});
    }
  }
  for (const auto& board : boards) {
    auto doc = parse_json(board.data);
    if (!doc) return std::move(doc).error();
    auto changed = retarget_document(*doc, kept, gone);
    if (!changed) return std::move(changed).error();
    if (!*changed) continue;
    auto write = prepare(db, "UPDATE tovi_boards SET data=?,rev=rev+1,updated=? WHERE id=?");
    if (!write) return std::move(write).error();
    write->bind(1, to_compact(*doc)).bind(2, now_ms()).bind(3, board.id);
    TOVI_TRY(write->run());
  }
  return {};
}

}  // namespace tovi
