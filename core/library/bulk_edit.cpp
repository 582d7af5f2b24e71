#include "core/library/bulk_edit.h"

#include <set>
#include <string>

#include "core/library/fts.h"
#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace {

// One step of update: the column set by one key of the patch object, and
// the flag that tells the automatic updates to keep the user's value.
struct PatchColumn {
  const char* key;
  const char* sql;
};

constexpr PatchColumn kPatchColumns[] = {
    {"note", "UPDATE assets SET note=? WHERE id=?"},
    {"prompt", "UPDATE assets SET prompt=?,prompt_src='手动' WHERE id=?"},
    {"model", "UPDATE assets SET model=?,model_manual=1 WHERE id=?"},
    {"atype", "UPDATE assets SET atype=?,atype_manual=1 WHERE id=?"},
};

Status run(AppState& state, const std::string& sql, const JsonArgs& params) {
  auto changed = execute_json(state, sql, params);
  if (!changed) return std::move(changed).error();
  return {};
}

// Appends the asset's project links, as [asset as sent, project], to `prev`.
Status record_links(AppState& state, const Json& asset, Json& prev) {
  auto rows = query_json_rows(state, "SELECT project_id FROM asset_projects WHERE asset_id=?", {asset});
  if (!rows) return std::move(rows).error();
  for (const Json& row : *rows) prev.push_back(Json::array({asset, row["project_id"]}));
  return {};
}

Status edit_one(AppState& state, BulkEdit edit, const Json& asset, const Json& value, const Json& group_key,
                Json& prev) {
  switch (edit) {
    case BulkEdit::kUpdate:
      for (const PatchColumn& column : kPatchColumns) {
        if (const Json* given = find_member(value, column.key)) TOVI_TRY(run(state, column.sql, {*given, asset}));
      }
      return {};
    case BulkEdit::kAddTag:
      // A null name would add a nameless tag row per asset that no link
      // can ever find by name; there is nothing to link.
      if (value.is_null()) return {};
      TOVI_TRY(run(state, "INSERT OR IGNORE INTO tags(name) VALUES(?)", {value}));
      return run(state, "INSERT OR IGNORE INTO asset_tags SELECT ?,id FROM tags WHERE name=?", {asset, value});
    case BulkEdit::kRemoveTag:
      return run(state, "DELETE FROM asset_tags WHERE asset_id=? AND tag_id IN(SELECT id FROM tags WHERE name=?)",
                 {asset, value});
    case BulkEdit::kSetPick:
      return run(state, "UPDATE assets SET pick=? WHERE id=?", {value, asset});
    case BulkEdit::kUngroup:
      return run(state, "UPDATE assets SET grp=?,grp_manual=1 WHERE id=?", {nullptr, asset});
    case BulkEdit::kGroupVersions:
      return run(state, "UPDATE assets SET grp=?,grp_manual=1 WHERE id=?", {group_key, asset});
    case BulkEdit::kAddToProject:
      return run(state, "INSERT OR IGNORE INTO asset_projects VALUES(?,?)", {asset, value});
    case BulkEdit::kRemoveFromProject:
      return run(state, "DELETE FROM asset_projects WHERE asset_id=? AND project_id=?", {asset, value});
    case BulkEdit::kMoveToProject:
      TOVI_TRY(record_links(state, asset, prev));
      TOVI_TRY(run(state, "DELETE FROM asset_projects WHERE asset_id=?", {asset}));
      return run(state, "INSERT OR IGNORE INTO asset_projects VALUES(?,?)", {asset, value});
    case BulkEdit::kRestoreProjects:
      TOVI_TRY(record_links(state, asset, prev));
      return run(state, "DELETE FROM asset_projects WHERE asset_id=?", {asset});
  }
  return {};
}

Status refresh_full_text(AppState& state, const Json& assets) {
  for (const Json& asset : args_of(assets)) TOVI_TRY(reindex_asset_fts(state.db, int_or_zero(asset)));
  return {};
}

// The links the page hands back to undo a move: each element is bound as
// its own parameter list, so anything but a pair fails the call (and with
// it every step before).
Status restore_links(AppState& state, const Json& pairs) {
  for (const Json& pair : args_of(pairs)) {
    TOVI_TRY(run(state, "INSERT OR IGNORE INTO asset_projects VALUES(?,?)", args_of(pair)));
  }
  return {};
}

Status close_edit(AppState& state, BulkEdit edit, const JsonArgs& args) {
  switch (edit) {
    case BulkEdit::kUpdate:
    case BulkEdit::kAddTag:
    case BulkEdit::kRemoveTag:
      return refresh_full_text(state, arg_at(args, 0));
    case BulkEdit::kRestoreProjects:
      return restore_links(state, arg_at(args, 1));
    default:
      return {};
  }
}

// The edits whose second argument is a project id.
bool names_project(BulkEdit edit) {
  return edit == BulkEdit::kAddToProject || edit == BulkEdit::kRemoveFromProject || edit == BulkEdit::kMoveToProject;
}

size_t distinct_ids(const Json& ids) {
  const std::vector<int64_t> list = id_list(ids);
  return std::set<int64_t>(list.begin(), list.end()).size();
}

}  // namespace

Result<Json> bulk_edit(AppState& state, BulkEdit edit, const JsonArgs& args) {
  // Assets grouped by one call share one key, new with every call.
  const Json group_key = "tovi-" + std::to_string(now_ms());
  // Immediate, because the steps read before they write: a deferred
  // transaction would fail once another thread committed in between.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  const Json& value = arg_at(args, 1);
  // An id that names nothing would pass as done: a call whose every id is
  // unknown fails, and one that names some real assets edits those and
  // says which were not found.
  TOVI_ASSIGN_OR_RETURN(std::vector<int64_t> absent, absent_ids(state, "assets", arg_at(args, 0)));
  if (!absent.empty() && absent.size() == distinct_ids(arg_at(args, 0))) return absent_error("素材", absent);
  if (names_project(edit) && json_int(value)) {
    TOVI_ASSIGN_OR_RETURN(std::vector<int64_t> project, absent_ids(state, "projects", Json::array({value})));
    if (!project.empty()) return absent_error("项目", project);
  }
  Json prev = Json::array();
  const std::set<int64_t> unknown(absent.begin(), absent.end());
  for (const Json& asset : args_of(arg_at(args, 0))) {
    // A link or row for an id that names nothing would outlive every check.
    if (const auto id = json_int(asset); id && unknown.count(*id)) continue;
    TOVI_TRY(edit_one(state, edit, asset, value, group_key, prev));
  }
  TOVI_TRY(close_edit(state, edit, args));
  TOVI_TRY(tx->commit());
  Json answer{{"prev", std::move(prev)}};
  if (!absent.empty()) answer["errors"] = absent_sentences("素材", absent);
  return answer;
}

Result<Json> set_archived(AppState& state, const Json& ids, bool archived) {
  const int64_t now = now_ms();
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  const Json flag = archived ? 1 : 0;
  const Json at = archived ? Json(now) : Json();
  for (int64_t id : id_list(ids)) {
    TOVI_TRY(run(state, "UPDATE assets SET archived=?,archived_at=? WHERE id=?", {flag, at, id}));
  }
  TOVI_TRY(tx->commit());
  return Json(true);
}

}  // namespace tovi
