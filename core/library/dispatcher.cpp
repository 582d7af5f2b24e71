#include "core/library/dispatcher.h"

#include "core/library/add_paths.h"
#include "core/library/asset_detail.h"
#include "core/library/asset_list.h"
#include "core/library/duplicate_review.h"
#include "core/library/fts.h"
#include "core/library/path_preview.h"
#include "core/library/projects.h"
#include "core/library/purge.h"
#include "core/library/rename_media.h"
#include "core/library/trash.h"
#include "core/library/versions.h"
#include "core/runtime/file_index.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/version.h"

namespace tovi {
namespace {

// ---------------------------------------------------------------------------
// Methods carried out here

MethodOutcome version_method(AppState&, const MethodRow&, const JsonArgs&) { return MethodOutcome::ok(kAppVersion); }

// The current file of each listed asset, in order. One asset in the trash
// (or removed) refuses the whole call: its file is not the user's to take.
Result<Json> asset_paths(AppState& state, const Json& ids) {
  Json paths = Json::array();
  for (int64_t id : id_list(ids)) {
    auto trashed = is_in_trash(state, id, false);
    if (!trashed) return std::move(trashed).error();
    if (*trashed) return UserError("请先还原回收站里的素材");
    auto known = query_json_rows(state, "SELECT EXISTS(SELECT 1 FROM assets WHERE id=?) known", {id});
    if (!known) return std::move(known).error();
    if (known->empty() || known->front().value("known", 0) == 0) continue;  // no such asset, so no path
    auto path = resolve_asset_path(state, id);
    if (!path) return std::move(path).error();
    if (!path->empty()) paths.push_back(path_text(*path));
  }
  return paths;
}

MethodOutcome paths_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(asset_paths(state, arg_at(args, 0)));
}

MethodOutcome can_undo_trash_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return MethodOutcome::from(query_int(state.db, "SELECT count(DISTINCT batch) FROM native_removed"));
}

MethodOutcome version_list_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  auto rows = query_json_rows(state,
                              "SELECT id,asset_id,ver_no,label,storage,path,ext,size,width,height,duration,tool_id,"
                              "created_at FROM asset_versions WHERE asset_id=? ORDER BY ver_no DESC",
                              {arg_at(args, 0)});
  if (!rows) return MethodOutcome::err(std::move(rows).error());
  return MethodOutcome::ok(Json(std::move(*rows)));
}

MethodOutcome version_set_primary_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  // The check, the file location and the update form one write.
  auto tx = begin_immediate(state.db);
  if (!tx) return MethodOutcome::err(std::move(tx).error());
  auto set = set_primary_version(state, int_or_zero(arg_at(args, 0)), int_or_zero(arg_at(args, 1)));
  if (!set) return MethodOutcome::err(std::move(set).error());
  if (auto done = tx->commit(); !done) return MethodOutcome::err(std::move(done).error());
  return MethodOutcome::ok(std::move(*set));
}

MethodOutcome rebuild_fts_method(AppState& state, const MethodRow&, const JsonArgs&) {
  auto indexed = rebuild_fts(state);
  if (!indexed) return MethodOutcome::err(std::move(indexed).error());
  return MethodOutcome::ok(Json{{"ok", true}, {"indexed", *indexed}});
}

// ---------------------------------------------------------------------------
// Methods of the library's modules

MethodOutcome get_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(asset_detail(state, arg_at(args, 0)));
}

MethodOutcome list_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(list_assets(state, arg_at(args, 0)));
}

MethodOutcome add_paths_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  return MethodOutcome::from(add_paths(state, static_cast<AddPathsForm>(row.variant), args));
}

MethodOutcome inspect_paths_method(AppState&, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::ok(inspect_paths(arg_at(args, 0)));
}

MethodOutcome preview_paths_method(AppState&, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(preview_paths(arg_at(args, 0)));
}

MethodOutcome rescan_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return MethodOutcome::from(rescan_library(state));
}

MethodOutcome create_project_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(create_project(state, text_or_empty(arg_at(args, 0))));
}

MethodOutcome rename_project_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(rename_project(state, args));
}

MethodOutcome project_move_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  auto moved = move_project(state, int_or_zero(arg_at(args, 0)), json_int(arg_at(args, 1)));
  if (!moved) return MethodOutcome::err(std::move(moved).error());
  return MethodOutcome::ok(true);
}

MethodOutcome all_tags_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return MethodOutcome::from(all_tags(state));
}

MethodOutcome trash_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(move_to_recoverable_trash(state, id_list(arg_at(args, 0))));
}

MethodOutcome undo_trash_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return MethodOutcome::from(undo_last_trash_batch(state));
}

MethodOutcome restore_trash_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  auto ids = parse_trash_ids(arg_at(args, 0));
  if (!ids) return MethodOutcome::err(std::move(ids).error());
  auto entries = trash_batch_entries(state, *ids);
  if (!entries) return MethodOutcome::err(std::move(entries).error());
  return MethodOutcome::from(undo_trash(state, *entries));
}

MethodOutcome purge_trash_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  auto ids = parse_trash_ids(arg_at(args, 0));
  if (!ids) return MethodOutcome::err(std::move(ids).error());
  return MethodOutcome::from(purge_trash(state, *ids));
}

MethodOutcome rename_asset_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(rename_asset(state, int_or_zero(arg_at(args, 0)), text_or_empty(arg_at(args, 1))));
}

MethodOutcome resolve_media_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(resolve_media(state, args));
}

// ---------------------------------------------------------------------------
// The rows. A library name whose feature this build does not have has no
// row and answers like any unknown name.

constexpr int kAddPathsForm = static_cast<int>(AddPathsForm::kAddPaths);
constexpr int kDropForm = static_cast<int>(AddPathsForm::kDropOnProject);

constexpr MethodRow kRows[] = {
    {.name = "addPaths", .run = add_paths_method, .variant = kAddPathsForm},
    {.name = "allTags", .run = all_tags_method, .read_only = true},
    {.name = "canUndoTrash", .run = can_undo_trash_method, .read_only = true},
    {.name = "createProject", .run = create_project_method},
    {.name = "dropOnProject", .run = add_paths_method, .variant = kDropForm},
    {.name = "get", .run = get_method},
    {.name = "inspectPaths", .run = inspect_paths_method, .read_only = true},
    {.name = "list", .run = list_method, .read_only = true},
    {.name = "paths", .run = paths_method, .read_only = true},
    {.name = "previewPaths", .run = preview_paths_method, .read_only = true},
    {.name = "projectMove", .run = project_move_method},
    {.name = "purgeTrash", .run = purge_trash_method},
    {.name = "rebuildFts", .run = rebuild_fts_method},
    {.name = "renameAsset", .run = rename_asset_method},
    {.name = "renameProject", .run = rename_project_method},
    {.name = "rescan", .run = rescan_method, .failure_code = DiagnosticCode::kImportFailed},
    {.name = "resolveMedia", .run = resolve_media_method, .read_only = true},
    {.name = "restoreTrash", .run = restore_trash_method},
    {.name = "trash", .run = trash_method, .failure_code = DiagnosticCode::kAssetWriteFailed},
    {.name = "undoTrash", .run = undo_trash_method, .failure_code = DiagnosticCode::kAssetWriteFailed},
    {.name = "version", .run = version_method, .read_only = true},
    {.name = "versionList", .run = version_list_method, .read_only = true},
    {.name = "versionSetPrimary", .run = version_set_primary_method},

    // Duplicate review: all on the write connection, since even the reads
    // catch up on scoring or hash files.
    {.name = "dupeClean", .run = dupe_clean_method},
    {.name = "reviewExact", .run = review_exact_method},
    {.name = "reviewIgnore", .run = review_ignore_method},
    {.name = "reviewPairs", .run = review_pairs_method},
    {.name = "reviewRestore", .run = review_restore_method},
    {.name = "reviewScan", .run = review_scan_method},
    {.name = "reviewStart", .run = review_start_method},
};

}  // namespace

MethodRows library_methods() { return kRows; }

}  // namespace tovi
