#include "core/boards/zurar_store.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/boards/zurar_document.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace {

constexpr size_t kMaxNameChars = 160;
// A copy's name is its base, a space and "副本": 157 + 3 characters at most.
constexpr size_t kMaxCopyBaseChars = 157;
constexpr size_t kMaxSearchChars = 160;
constexpr const char* kUnnamed = "未命名画板";
constexpr const char* kStale = "画板已在别处改动，请重新打开";

std::string hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

int64_t changed_rows(const Connection& db) { return sqlite3_changes64(db.get()); }

// A change that names no board says so, rather than blaming its revision.
Status board_must_exist(AppState& state, const std::string& id) {
  auto stmt = prepare(state.db, "SELECT 1 FROM tovi_boards WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return UserError("画板不存在");
  return {};
}

// The revision a change was made against; the page sends the one it last
// read, so anything but an integer is a broken request (of a board that
// exists: one that does not is said first).
Result<int64_t> revision_arg(AppState& state, const JsonArgs& args) {
  auto rev = json_int(arg_at(args, 1));
  if (rev) return *rev;
  TOVI_TRY(board_must_exist(state, text_or_empty(arg_at(args, 0))));
  return UserError("无效的编辑版本");
}

// After a revision-checked write changed no row: the board is gone, or it
// moved on to another revision.
UserError unchanged_board_error(AppState& state, const std::string& id) {
  if (auto exists = board_must_exist(state, id); !exists) return std::move(exists).error();
  return UserError(kStale);
}

// One row of "SELECT id,name,kind,width,height,duration FROM assets".
Json asset_facts(const Stmt& row) {
  return Json{{"id", row.int64(0)},
              {"name", row.text(1)},
              {"kind", row.text(2)},
              {"width", row.is_null(3) ? 0 : row.int64(3)},
              {"height", row.is_null(4) ? 0 : row.int64(4)},
              {"duration", row.is_null(5) ? 0.0 : row.real(5)}};
}

Result<Json> list_boards(AppState& state) {
  auto stmt = prepare(state.db, "SELECT id,name,rev,updated FROM tovi_boards ORDER BY updated DESC,id");
  if (!stmt) return std::move(stmt).error();
  Json boards = Json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    boards.push_back(
        Json{{"id", stmt->text(0)}, {"name", stmt->text(1)}, {"rev", stmt->int64(2)}, {"updated", stmt->int64(3)}});
  }
  return boards;
}

// The revision check is part of the one statement that writes the row, so
// no other writer can come between check and write.
Result<int64_t> save_board(AppState& state, const JsonArgs& args) {
  auto doc = normalize_zurar_document(arg_at(args, 2));
  if (!doc) return std::move(doc).error();
  auto rev = revision_arg(state, args);
  if (!rev) return std::move(rev).error();
  auto stmt = prepare(state.db, "UPDATE tovi_boards SET name=?,data=?,updated=?,rev=rev+1 WHERE id=? AND rev=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, (*doc)["name"].get_ref<const std::string&>())
      .bind(2, to_compact(*doc))
      .bind(3, now_ms())
      .bind(4, text_or_empty(arg_at(args, 0)))
      .bind(5, *rev);
  TOVI_TRY(stmt->run());
  if (changed_rows(state.db) != 1) return unchanged_board_error(state, text_or_empty(arg_at(args, 0)));
  return *rev + 1;
}

// The name changes in the column and inside the stored document alike; the
// rest of the document stays as it was stored. The write and the read of
// the result form one immediate transaction, so that a commit of another
// connection in between cannot fail it as a deferred one would.
Result<Json> rename_board(AppState& state, const JsonArgs& args) {
  auto rev = revision_arg(state, args);
  if (!rev) return std::move(rev).error();
  const std::string name = first_chars(trim_unicode_space(text_or_empty(arg_at(args, 2))), kMaxNameChars);
  if (name.empty()) return UserError("画板名称不能为空");
  const std::string id = text_or_empty(arg_at(args, 0));
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  auto stmt = prepare(state.db,
                      "UPDATE tovi_boards SET name=?1,data=json_set(data,'$.name',?1),updated=?2,rev=rev+1\n"
                      "WHERE id=?3 AND rev=?4");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, name).bind(2, now_ms()).bind(3, id).bind(4, *rev);
  TOVI_TRY(stmt->run());
  if (changed_rows(state.db) != 1) return unchanged_board_error(state, id);
  auto board = load_zurar(state, id);
  if (!board) return std::move(board).error();
  TOVI_TRY(tx->commit());
  return board;
}

// The copy's name base: its first 157 characters, trimmed.
std::string copy_name_base(const Json& name) {
  std::string base = trim_unicode_space(first_chars(text_or_empty(name), kMaxCopyBaseChars));
  return base.empty() ? std::string(kUnnamed) : base;
}

Result<Json> duplicate_board(AppState& state, const JsonArgs& args) {
  auto rev = revision_arg(state, args);
  if (!rev) return std::move(rev).error();
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  auto board = load_zurar(state, text_or_empty(arg_at(args, 0)));
  if (!board) return std::move(board).error();
  if (json_int(json_member(*board, "rev")) != *rev) return UserError(kStale);
  (*board)["name"] = copy_name_base(json_member(*board, "name")) + " 副本";
  auto copy = create_zurar(state, *board);
  if (!copy) return std::move(copy).error();
  TOVI_TRY(tx->commit());
  return copy;
}

// A revision that is not an integer matches no row, so the answer is false
// rather than an error.
Result<bool> delete_board(AppState& state, const JsonArgs& args) {
  auto stmt = prepare(state.db, "DELETE FROM tovi_boards WHERE id=? AND rev=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, text_or_empty(arg_at(args, 0)));
  if (auto rev = json_int(arg_at(args, 1)))
    stmt->bind(2, *rev);
  else
    stmt->bind_null(2);
  TOVI_TRY(stmt->run());
  return changed_rows(state.db) == 1;
}

// Facts of the listed assets in the order their ids first appear; other
// values and ids without a row are left out.
Result<Json> board_assets(AppState& state, const Json& ids) {
  if (!ids.is_array()) return UserError("需要素材编号");
  std::unordered_set<int64_t> taken;
  Json facts = Json::array();
  for (const Json& element : ids) {
    const auto id = json_int(element);
    if (!id || !taken.insert(*id).second) continue;
    auto info = zurar_asset_info(state, *id);
    if (!info) return std::move(info).error();
    if (*info) facts.push_back(std::move(**info));
  }
  return facts;
}

// The newest 240 present assets whose name holds the text; SQLite's lower()
// folds ASCII only, and an empty text matches every name.
Result<Json> pick_assets(AppState& state, const Json& search) {
  auto stmt = prepare(state.db,
                      "SELECT id,name,kind,width,height,duration FROM assets WHERE missing=0 AND "
                      "instr(lower(name),lower(?))>0 ORDER BY added_at DESC LIMIT 240");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, first_chars(text_or_empty(search), kMaxSearchChars));
  Json facts = Json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    facts.push_back(asset_facts(*stmt));
  }
  return facts;
}

enum class BoardMethod { kList, kGet, kNew, kSave, kRename, kDelete, kDuplicate, kAssets, kPickAssets };

Result<Json> board_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  switch (static_cast<BoardMethod>(row.variant)) {
    case BoardMethod::kList:
      return json_result(list_boards(state));
    case BoardMethod::kGet:
      return json_result(load_zurar(state, text_or_empty(arg_at(args, 0))));
    case BoardMethod::kNew:
      return json_result(create_zurar(state, Json{{"name", arg_at(args, 0)}, {"nodes", Json::array()}}));
    case BoardMethod::kSave:
      return json_result(save_board(state, args));
    case BoardMethod::kRename:
      return json_result(rename_board(state, args));
    case BoardMethod::kDelete:
      return json_result(delete_board(state, args));
    case BoardMethod::kDuplicate:
      return json_result(duplicate_board(state, args));
    case BoardMethod::kAssets:
      return json_result(board_assets(state, arg_at(args, 0)));
    case BoardMethod::kPickAssets:
      return json_result(pick_assets(state, arg_at(args, 0)));
  }
  return unknown_method_error(row.name);
}

constexpr int as_variant(BoardMethod method) { return static_cast<int>(method); }

// Listing, opening and asset look-up run on the read workers; every other
// board method writes, or (picking assets) is served by the write worker.
constexpr MethodRow kRows[] = {
    {.name = "zurarList", .run = board_method, .read_only = true, .variant = as_variant(BoardMethod::kList)},
    {.name = "zurarGet", .run = board_method, .read_only = true, .variant = as_variant(BoardMethod::kGet)},
    {.name = "zurarNew", .run = board_method, .variant = as_variant(BoardMethod::kNew)},
    {.name = "zurarSave", .run = board_method, .variant = as_variant(BoardMethod::kSave)},
    {.name = "zurarRename", .run = board_method, .variant = as_variant(BoardMethod::kRename)},
    {.name = "zurarDelete", .run = board_method, .variant = as_variant(BoardMethod::kDelete)},
    {.name = "zurarDuplicate", .run = board_method, .variant = as_variant(BoardMethod::kDuplicate)},
    {.name = "zurarAssets", .run = board_method, .read_only = true, .variant = as_variant(BoardMethod::kAssets)},
    {.name = "zurarPickAssets", .run = board_method, .variant = as_variant(BoardMethod::kPickAssets)},
};

}  // namespace

MethodRows board_methods() { return kRows; }

std::string zurar_unique_stem() {
  static std::atomic<uint64_t> counter{1};
  const uint64_t n = counter.fetch_add(1);
  return "b" + hex(static_cast<uint64_t>(now_ms())) + "-" + hex(static_cast<uint64_t>(::getpid())) + "-" + hex(n);
}

Result<Json> create_zurar(AppState& state, const Json& document) {
  auto doc = normalize_zurar_document(document);
  if (!doc) return std::move(doc).error();
  auto row = prepare_zurar_row(std::move(doc).value(), {});
  if (!row) return std::move(row).error();
  return write_zurar_row(state, *row, {});
}

// A normalised document holds every "asset" as an integer, and a key can
// only be a key in compact JSON (inside a text each quote is escaped): so
// the open nodes, their "asset" set to the empty text, are the only places
// where the text says kOpenAsset, in the nodes' order.
constexpr std::string_view kOpenAsset = "\"asset\":\"\"";

Result<ZurarRow> prepare_zurar_row(Json normalised, std::vector<size_t> open) {
  ZurarRow row{zurar_unique_stem(), std::move(normalised), {}, std::move(open)};
  Json& nodes = row.document["nodes"];
  std::vector<Json> kept;
  kept.reserve(row.open.size());
  for (size_t index : row.open) {
    if (index >= nodes.size()) return UserError("画板节点无效");
    kept.push_back(std::exchange(nodes[index]["asset"], Json("")));
  }
  std::string text = to_compact(row.document);
  for (size_t i = 0; i < row.open.size(); ++i) nodes[row.open[i]]["asset"] = std::move(kept[i]);
  size_t from = 0;
  for (size_t at = text.find(kOpenAsset); at != std::string::npos; at = text.find(kOpenAsset, from)) {
    row.segments.push_back(text.substr(from, at - from));
    from = at + kOpenAsset.size();
  }
  row.segments.push_back(from == 0 ? std::move(text) : text.substr(from));
  if (row.segments.size() != row.open.size() + 1) return UserError("画板数据损坏");
  return row;
}

Result<Json> write_zurar_row(AppState& state, ZurarRow& row, const std::vector<Json>& references) {
  if (references.size() != row.open.size()) return UserError("画板数据损坏");
  std::string text = std::move(row.segments[0]);
  for (size_t i = 0; i < references.size(); ++i) {
    text += "\"asset\":";
    text += to_compact(references[i]);
    text += row.segments[i + 1];
  }
  auto stmt = prepare(state.db, "INSERT INTO tovi_boards(id,name,data,rev,updated)VALUES(?,?,?,1,?)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, row.id).bind(2, row.document["name"].get_ref<const std::string&>()).bind(3, text).bind(4, now_ms());
  TOVI_TRY(stmt->run());
  // What load_zurar would read back from the text just written.
  Json board = std::move(row.document);
  for (size_t i = 0; i < references.size(); ++i) board["nodes"][row.open[i]]["asset"] = references[i];
  board["id"] = row.id;
  board["rev"] = 1;
  return board;
}

// Stored documents were normalised when written and are not normalised
// again on the way out.
Result<Json> load_zurar(AppState& state, const std::string& id) {
  auto stmt = prepare(state.db, "SELECT data,rev FROM tovi_boards WHERE id=?");
  if (!stmt) return UserError::wrap("画板不存在", stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return UserError::wrap("画板不存在", row.error());
  if (!*row) return UserError("画板不存在");
  auto doc = read_zurar_json(stmt->text(0));
  if (!doc) return std::move(doc).error();
  // A stored document is an object; "id" and "rev" cannot be set on anything else.
  if (!doc->is_object()) return UserError("画板数据损坏");
  (*doc)["id"] = id;
  (*doc)["rev"] = stmt->int64(1);
  return doc;
}

// Board documents are read against a floor of their own, above what the
// largest board and package header cost, so that both open and the board
// reads together never take more.
Result<Json> read_zurar_json(std::string_view text) {
  static JsonFloor floor(kBoardJsonMemoryFloor);
  return parse_json(text, floor);
}

Result<std::optional<Json>> zurar_asset_info(AppState& state, int64_t asset_id) {
  auto stmt = prepare(state.db, "SELECT id,name,kind,width,height,duration FROM assets WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, asset_id);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<Json>();
  return std::optional<Json>(asset_facts(*stmt));
}

Result<std::unordered_map<int64_t, Json>> zurar_assets_info(AppState& state, const std::vector<int64_t>& asset_ids) {
  std::unordered_map<int64_t, Json> facts;
  if (asset_ids.empty()) return facts;
  auto stmt = prepare(state.db,
                      "SELECT id,name,kind,width,height,duration FROM assets "
                      "WHERE id IN (SELECT value FROM json_each(?))");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, to_compact(Json(asset_ids)));
  TOVI_TRY(for_each_row(*stmt, [&](Stmt& row) { facts.emplace(row.int64(0), asset_facts(row)); }));
  return facts;
}

}  // namespace tovi
