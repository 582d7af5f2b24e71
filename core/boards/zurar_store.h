// Boards as rows of tovi_boards: one normalised document per row with an
// optimistic revision, and the board methods the page calls to list, open,
// create, save, rename, duplicate and delete boards and to look up the
// library assets placed on them. Start-up joins `board_methods()` into the
// method table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/runtime/method_table.h"

namespace tovi {

MethodRows board_methods();

// A new stem for a board id or a file that boards write: "b", the time in
// milliseconds, the process id and a process-wide counter from 1, in
// lower-case hexadecimal; two stems of one process never repeat.
std::string zurar_unique_stem();

// Stores the normalised `document` as a new board at revision 1 and
// answers it as `load_zurar` does.
Result<Json> create_zurar(AppState& state, const Json& document);

// A new board's row made before the transaction that writes it: its id,
// its normalised document and the stored text, cut where the references
// of the `open` nodes go, whose board items come only in that transaction.
struct ZurarRow {
  std::string id;
  Json document;
  std::vector<std::string> segments;  // one more than open nodes
  std::vector<size_t> open;           // indices into "nodes"
};
Result<ZurarRow> prepare_zurar_row(Json normalised, std::vector<size_t> open);

// Writes the row with `references` (one for each open node, in order) in
// its open places, and answers the board as create_zurar does.
Result<Json> write_zurar_row(AppState& state, ZurarRow& row, const std::vector<Json>& references);

// The stored document of a board with its "id" and "rev" set on it.
Result<Json> load_zurar(AppState& state, const std::string& id);

// The text of a board document parsed: a stored board, or a package's
// header, which carries one. Every reader of them comes here: a
// normalised document of the most nodes costs more to read than the floor
// of other files allows.
Result<Json> read_zurar_json(std::string_view text);

// The facts of one library asset, or none when it has no row.
Result<std::optional<Json>> zurar_asset_info(AppState& state, int64_t asset_id);

// The facts of many library assets by id, read in one statement; ids
// without a row are left out.
Result<std::unordered_map<int64_t, Json>> zurar_assets_info(AppState& state, const std::vector<int64_t>& asset_ids);

}  // namespace tovi
