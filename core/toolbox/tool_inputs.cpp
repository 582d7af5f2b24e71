/*
 * Turns selected asset ids into records with a current path and kind. Each new id is looked up in
 * the database, resolved to a path and then given its kind. The first failure ends the call, so
 * the caller gets the complete list or an error.
 */
#include "core/toolbox/tool_inputs.h"

#include <set>

#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "core/runtime/media_kinds.h"
#include "shared/paths.h"

namespace tovi {
namespace {

constexpr size_t kMaxSelection = 1000;

}  // namespace

Result<std::vector<ToolInput>> resolve_tool_inputs(AppState& state, const Json& selection) {
  if (!selection.is_array()) return UserError("需要选中素材");
  // The limit counts the raw array, so 1001 copies of one id are refused.
  if (selection.empty() || selection.size() > kMaxSelection) return UserError("每次可选择 1–1000 项");
  std::vector<ToolInput> inputs;
  std::set<int64_t> seen;
  for (const Json& element : selection) {
    const auto id = json_int(element);
    if (!id) return UserError("素材 ID 无效");
    // The first occurrence sets the place: [7, 3, 7] gives 7, then 3.
    if (!seen.insert(*id).second) continue;
    auto query = prepare(state.db, "SELECT id,path,name,kind FROM assets WHERE id=? AND missing=0");
    if (!query) return UserError::wrap("所选素材不存在或离线", query.error());
    query->bind(1, *id);
    auto found = query_one(*query, [](Stmt& row) {
      return ToolInput{.id = row.int64(0), .path = {}, .name = row.text(2), .kind = row.text(3)};
    });
    if (!found) return UserError::wrap("所选素材不存在或离线", found.error());
    // An asset marked missing ends here too, as the query filters it out.
    if (!*found) return UserError::wrap("所选素材不存在或离线", UserError("素材 ID " + std::to_string(*id)));
    ToolInput input = std::move(**found);
    auto path = resolve_asset_path(state, *id);
    if (!path) return std::move(path).error();
    input.path = path_text(*path);
    // The extension of the current path wins; the row's kind stays when the extension is not
    // recognised.
    if (auto kind = asset_kind_for_extension(*path)) input.kind = *kind;
    inputs.push_back(std::move(input));
  }
  return inputs;
}

}  // namespace tovi
