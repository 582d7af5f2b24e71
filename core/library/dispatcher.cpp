#include "core/library/dispatcher.h"

#include <array>
#include <string_view>

#include "core/library/add_paths.h"
#include "core/library/asset_detail.h"
#include "core/library/asset_list.h"
#include "core/library/fts.h"
#include "core/library/import_queue.h"
#include "core/library/path_preview.h"
#include "core/library/projects.h"
#include "core/library/purge.h"
#include "core/library/rename_media.h"
#include "core/library/trash.h"
#include "core/library/versions.h"
#include "core/runtime/file_index.h"
#include "core/service/router.h"
#include "core/runtime/storage.h"
#include "core/runtime/version.h"

namespace tovi {
namespace {

using LibraryMethod = MethodOutcome (*)(AppState& state, const std::string& method, const JsonArgs& args);

// ---------------------------------------------------------------------------
// Methods carried out here

MethodOutcome version_method(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::ok(kAppVersion); }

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

MethodOutcome paths_method(AppState& state, const std::string&, const JsonArgs& args) {
  return MethodOutcome::from(asset_paths(state, arg_at(args, 0)));
}

MethodOutcome can_undo_trash_method(AppState& state, const std::string&, const JsonArgs&) {
  return MethodOutcome::from(query_int(state.db, "SELECT count(DISTINCT batch) FROM native_removed"));
}

MethodOutcome version_list_method(AppState& state, const std::string&, const JsonArgs& args) {
  auto rows = query_json_rows(state,
                              "SELECT id,asset_id,ver_no,label,storage,path,ext,size,width,height,duration,tool_id,"
                              "created_at FROM asset_versions WHERE asset_id=? ORDER BY ver_no DESC",
                              {arg_at(args, 0)});
  if (!rows) return MethodOutcome::err(std::move(rows).error());
  return MethodOutcome::ok(Json(std::move(*rows)));
}

MethodOutcome version_set_primary_method(AppState& state, const std::string&, const JsonArgs& args) {
  // The check, the file location and the update form one write.
  auto tx = begin_immediate(state.db);
  if (!tx) return MethodOutcome::err(std::move(tx).error());
  auto set = set_primary_version(state, int_or_zero(arg_at(args, 0)), int_or_zero(arg_at(args, 1)));
  if (!set) return MethodOutcome::err(std::move(set).error());
  if (auto done = tx->commit(); !done) return MethodOutcome::err(std::move(done).error());
  return MethodOutcome::ok(std::move(*set));
}

MethodOutcome rebuild_fts_method(AppState& state, const std::string&, const JsonArgs&) {
  auto indexed = rebuild_fts(state);
  if (!indexed) return MethodOutcome::err(std::move(indexed).error());
  return MethodOutcome::ok(Json{{"ok", true}, {"indexed", *indexed}});
}

// ---------------------------------------------------------------------------
// Methods of the library's modules

MethodOutcome get_method(AppState& state, const std::string&, const JsonArgs& args) {
  return MethodOutcome::from(asset_detail(state, arg_at(args, 0)));
}

MethodOutcome list_method(AppState& state, const std::string&, const JsonArgs& args) {
  return MethodOutcome::from(list_assets(state, arg_at(args, 0)));
}

MethodOutcome add_paths_method(AppState& state, const std::string& method, const JsonArgs& args) {
  return MethodOutcome::from(add_paths(state, method, args));
}

MethodOutcome import_queue_method(AppState& state, const std::string& method, const JsonArgs& args) {
  return import_queue_handle(state, method, args);
}

MethodOutcome inspect_paths_method(AppState&, const std::string&, const JsonArgs& args) {
  return MethodOutcome::ok(inspect_paths(arg_at(args, 0)));
}

MethodOutcome preview_paths_method(AppState&, const std::string&, const JsonArgs& args) {
  return MethodOutcome::from(preview_paths(arg_at(args, 0)));
}

MethodOutcome rescan_method(AppState& state, const std::string&, const JsonArgs&) {
  return MethodOutcome::from(rescan_library(state));
}

MethodOutcome create_project_method(AppState& state, const std::string&, const JsonArgs& args) {
  return MethodOutcome::from(create_project(state, text_or_empty(arg_at(args, 0))));
}

MethodOutcome rename_project_method(AppState& state, const std::string&, const JsonArgs& args) {
  return MethodOutcome::from(rename_project(state, args));
}

MethodOutcome project_move_method(AppState& state, const std::string&, const JsonArgs& args) {
  auto moved = move_project(state, int_or_zero(arg_at(args, 0)), json_int(arg_at(args, 1)));
  if (!moved) return MethodOutcome::err(std::move(moved).error());
  return MethodOutcome::ok(true);
}

MethodOutcome all_tags_method(AppState& state, const std::string&, const JsonArgs&) {
  return MethodOutcome::from(all_tags(state));
}

MethodOutcome trash_method(AppState& state, const std::string&, const JsonArgs& args) {
  return MethodOutcome::from(move_to_recoverable_trash(state, id_list(arg_at(args, 0))));
}

MethodOutcome undo_trash_method(AppState& state, const std::string&, const JsonArgs&) {
  return MethodOutcome::from(undo_last_trash_batch(state));
}

MethodOutcome restore_trash_method(AppState& state, const std::string&, const JsonArgs& args) {
  auto ids = parse_trash_ids(arg_at(args, 0));
  if (!ids) return MethodOutcome::err(std::move(ids).error());
  auto entries = trash_batch_entries(state, *ids);
  if (!entries) return MethodOutcome::err(std::move(entries).error());
  return MethodOutcome::from(undo_trash(state, *entries));
}

MethodOutcome purge_trash_method(AppState& state, const std::string&, const JsonArgs& args) {
  auto ids = parse_trash_ids(arg_at(args, 0));
  if (!ids) return MethodOutcome::err(std::move(ids).error());
  return MethodOutcome::from(purge_trash(state, *ids));
}

MethodOutcome rename_asset_method(AppState& state, const std::string&, const JsonArgs& args) {
  return MethodOutcome::from(rename_asset(state, int_or_zero(arg_at(args, 0)), text_or_empty(arg_at(args, 1))));
}

MethodOutcome resolve_media_method(AppState& state, const std::string&, const JsonArgs& args) {
  return MethodOutcome::from(resolve_media(state, args));
}

// ---------------------------------------------------------------------------
// The name table. Every library method has its row; a row without a method
// belongs to a feature this build does not have yet and answers like an
// unknown name until that feature fills it in.

struct NameEntry {
  std::string_view name;
  LibraryMethod run;
};

constexpr std::array<NameEntry, 71> kMethods = {{
    {"addPaths", add_paths_method},
    {"addTag", nullptr},
    {"addToProject", nullptr},
    {"allModels", nullptr},
    {"allTags", all_tags_method},
    {"archiveAssets", nullptr},
    {"backupNow", nullptr},
    {"cancelImport", import_queue_method},
    {"canUndoRemoval", nullptr},
    {"canUndoTrash", can_undo_trash_method},
    {"catDelete", nullptr},
    {"catSave", nullptr},
    {"clearMissing", nullptr},
    {"createProject", create_project_method},
    {"deleteProject", nullptr},
    {"dropOnProject", add_paths_method},
    {"duplicateProject", nullptr},
    {"forget", nullptr},
    {"get", get_method},
    {"getRating", nullptr},
    {"groupVersions", nullptr},
    {"inspectPaths", inspect_paths_method},
    {"list", list_method},
    {"moveToProject", nullptr},
    {"nativeImportResult", import_queue_method},
    {"nativeMigrate", nullptr},
    {"nativeProgress", import_queue_method},
    {"nativeQueuePaths", import_queue_method},
    {"openToviWebsite", nullptr},
    {"openWebService", nullptr},
    {"paths", paths_method},
    {"previewPaths", preview_paths_method},
    {"projectMove", project_move_method},
    {"promptDelete", nullptr},
    {"promptSave", nullptr},
    {"promptsAll", nullptr},
    {"purgeTrash", purge_trash_method},
    {"rebuildFts", rebuild_fts_method},
    {"removeFromProject", nullptr},
    {"removeSource", nullptr},
    {"removeTag", nullptr},
    {"renameAsset", rename_asset_method},
    {"renameProject", rename_project_method},
    {"reorderAssets", nullptr},
    {"rescan", rescan_method},
    {"resolveMedia", resolve_media_method},
    {"restoreProjects", nullptr},
    {"restoreTrash", restore_trash_method},
    {"setPaused", nullptr},
    {"setPick", nullptr},
    {"setRating", nullptr},
    {"setSetting", nullptr},
    {"setting", nullptr},
    {"smartFolderDelete", nullptr},
    {"smartFolderList", nullptr},
    {"smartFolderSave", nullptr},
    {"stats", nullptr},
    {"summary", nullptr},
    {"systemInfo", nullptr},
    {"trash", trash_method},
    {"undoRemoval", nullptr},
    {"undoTrash", undo_trash_method},
    {"unarchiveAssets", nullptr},
    {"ungroup", nullptr},
    {"update", nullptr},
    {"version", version_method},
    {"versionList", version_list_method},
    {"versionSetPrimary", version_set_primary_method},
    {"webServices", nullptr},
    {"workspaceNoteSave", nullptr},
    {"workspaceNotes", nullptr},
}};

LibraryMethod find_method(const std::string& name) {
  for (const auto& entry : kMethods)
    if (entry.name == name) return entry.run;
  return nullptr;
}

}  // namespace

MethodOutcome library_handle(AppState& state, const std::string& method, const JsonArgs& args) {
  if (auto storage = storage_handle(state, method, args); !storage.is_not_mine()) return storage;
  // Last in the router's chain: a name nobody answers ends here as an error.
  if (LibraryMethod run = find_method(method)) return run(state, method, args);
  return MethodOutcome::err(UserError("当前原生版本未提供该操作：" + method));
}

}  // namespace tovi
