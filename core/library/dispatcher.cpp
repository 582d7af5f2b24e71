/*
 * Ties each method name the library answers to the function that carries it out, through one
 * constant table. A handler picks its positional arguments out of the call's JSON, brings them to
 * the type the module function wants, calls it, and turns the outcome into a JSON answer or an
 * error. Where one handler serves several names, the row's variant number tells it which was
 * called. The generic adapters state_handler, first_arg_handler and args_handler stand in where a
 * module function needs no such conversion. Handlers keep no state of their own: what lasts
 * between calls is reached through the AppState they are given.
 */
#include "core/library/dispatcher.h"

#include "core/library/add_paths.h"
#include "core/library/asset_detail.h"
#include "core/library/asset_list.h"
#include "core/library/backup.h"
#include "core/library/browser_media.h"
#include "core/library/bulk_edit.h"
#include "core/library/duplicate_review.h"
#include "core/library/fts.h"
#include "core/library/import_library.h"
#include "core/library/ingest.h"
#include "core/library/library_overview.h"
#include "core/library/manual_order.h"
#include "core/library/path_preview.h"
#include "core/library/project_copy.h"
#include "core/library/projects.h"
#include "core/library/purge.h"
#include "core/library/ratings.h"
#include "core/library/removal_undo.h"
#include "core/library/rename_media.h"
#include "core/library/restore.h"
#include "core/library/saved_prompts.h"
#include "core/library/selection_summary.h"
#include "core/library/smart_folders.h"
#include "core/library/storage.h"
#include "core/library/trash.h"
#include "core/library/versions.h"
#include "core/library/web_services.h"
#include "core/runtime/file_index.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/version.h"

namespace tovi {
namespace {

// ---------------------------------------------------------------------------
// Methods carried out here

Result<Json> version_method(AppState&, const MethodRow&, const JsonArgs&) { return Json(kAppVersion); }

// The current file of each listed asset, in order. One asset in the trash
// (or removed) refuses the whole call: its file is not the user's to take.
Result<Json> asset_paths(AppState& state, const Json& ids) {
  // Starts as an array, so that a call with no ids, or with ids that all name nothing, answers an
  // empty list and not null.
  Json paths = Json::array();
  // Skipped ids leave no gap in the answer, so paths cannot be matched to ids by position: for ids
  // 4, 9 and 12 where 9 has no row, the second path belongs to 12.
  for (int64_t id : id_list(ids)) {
    // Asked before the row lookup below: an id the trash check reports refuses the call even when
    // assets has no row for it, where the other order would skip it silently.
    auto trashed = is_in_trash(state, id, false);
    if (!trashed) return std::move(trashed).error();
    if (*trashed) return UserError("请先还原回收站里的素材");
    // Settles unknown ids before resolve_asset_path is asked, so that an error from that call can
    // end the whole request instead of being taken for a missing asset. EXISTS gives one row
    // holding 0 or 1 whether or not the asset is there.
    auto known = query_json_rows(state, "SELECT EXISTS(SELECT 1 FROM assets WHERE id=?) known", {id});
    if (!known) return std::move(known).error();
    if (known->empty() || known->front().value("known", 0) == 0) continue;  // no such asset, so no path
    auto path = resolve_asset_path(state, id);
    if (!path) return std::move(path).error();
    // An asset whose path comes back empty is left out without an error.
    if (!path->empty()) paths.push_back(path_text(*path));
  }
  return paths;
}

// Answers a number, not a yes or no: how many separate batches native_removed holds. Rows of
// batches 7, 7 and 8 count as 2, and an empty table gives 0. Rows with a null batch are not
// counted.
Result<Json> can_undo_trash_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return json_result(query_count(state.db, "SELECT count(DISTINCT batch) FROM native_removed"));
}

Result<Json> version_list_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  // The argument is bound as it came, without conversion, so one that matches no asset_id yields
  // an empty list and not an error. The highest version number comes first.
  auto rows = query_json_rows(state,
                              "SELECT id,asset_id,ver_no,label,storage,path,ext,size,width,height,duration,tool_id,"
                              "created_at FROM asset_versions WHERE asset_id=? ORDER BY ver_no DESC",
                              {arg_at(args, 0)});
  if (!rows) return std::move(rows).error();
  return Json(std::move(*rows));
}

Result<Json> version_set_primary_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  // The check, the file location and the update form one write.
  auto tx = begin_immediate(state.db);
  // Takes SQLite's write lock before anything is read, so no other connection can change the rows
  // between the check and the update made inside set_primary_version.
  if (!tx) return std::move(tx).error();
  auto set = set_primary_version(state, int_or_zero(arg_at(args, 0)), int_or_zero(arg_at(args, 1)));
  // Leaving here drops the transaction uncommitted, so a refused or half-done change does not stay
  // in the database.
  if (!set) return std::move(set).error();
  // The commit comes before the answer is built: a caller told of the new primary version can rely
  // on it being stored, and a failed commit is reported as an error.
  if (auto done = tx->commit(); !done) return std::move(done).error();
  return Json(std::move(*set));
}

Result<Json> rebuild_fts_method(AppState& state, const MethodRow&, const JsonArgs&) {
  auto indexed = rebuild_fts(state);
  // Failure travels as an error and not as an answer with ok set to false, so ok is true whenever
  // the object below is returned.
  if (!indexed) return std::move(indexed).error();
  return Json{{"ok", true}, {"indexed", *indexed}};
}

// ---------------------------------------------------------------------------
// Methods of the library's modules

Result<Json> add_paths_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  // Serves both addPaths and dropOnProject. The cast is the reverse of the one that made
  // kAddPathsForm and kDropForm, so a row using this handler must take its variant from those
  // constants. The arguments go on whole, since their reading is left to add_paths.
  return json_result(add_paths(state, static_cast<AddPathsForm>(row.variant), args));
}

// inspect_paths is given the argument alone, without the AppState, and returns a plain value and
// not a Result, so there is no error to pass on here.
Result<Json> inspect_paths_method(AppState&, const MethodRow&, const JsonArgs& args) {
  return Json(inspect_paths(arg_at(args, 0)));
}

Result<Json> preview_paths_method(AppState&, const MethodRow&, const JsonArgs& args) {
  // Unlike inspect_paths this can fail, so the Result goes through json_result, which passes on
  // either the value or the error.
  return json_result(preview_paths(arg_at(args, 0)));
}

Result<Json> create_project_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(create_project(state, text_or_empty(arg_at(args, 0))));
}

Result<Json> project_move_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  // The two numbers are read differently on purpose of the callee: the first falls back to 0,
  // while the second stays an optional, so move_project can tell a missing or null second argument
  // from a given 0.
  auto moved = move_project(state, int_or_zero(arg_at(args, 0)), json_int(arg_at(args, 1)));
  if (!moved) return std::move(moved).error();
  return Json(true);
}

Result<Json> trash_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(move_to_recoverable_trash(state, id_list(arg_at(args, 0))));
}

// Restores the entries found for the ids the caller names, whereas the undoTrash row goes to
// undo_last_trash_batch and takes no ids. The steps run from parsing to lookup to undo, and a
// failure in the first two returns before undo_trash is called.
Result<Json> restore_trash_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  // parse_trash_ids can refuse its argument, unlike the id_list used for trashing, which hands
  // back a list with no way to report an error.
  auto ids = parse_trash_ids(arg_at(args, 0));
  if (!ids) return std::move(ids).error();
  auto entries = trash_batch_entries(state, *ids);
  if (!entries) return std::move(entries).error();
  return json_result(undo_trash(state, *entries));
}

Result<Json> purge_trash_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  auto ids = parse_trash_ids(arg_at(args, 0));
  // A refused id list ends the call before purge_trash runs, so nothing is purged on the strength
  // of an argument that could not be read.
  if (!ids) return std::move(ids).error();
  return json_result(purge_trash(state, *ids));
}

Result<Json> rename_asset_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(rename_asset(state, int_or_zero(arg_at(args, 0)), text_or_empty(arg_at(args, 1))));
}

// ---------------------------------------------------------------------------
// Small library methods: smart folders and notes, ratings, project copies,
// the import pause, outside platforms and the prompt book

Result<Json> smart_folder_delete_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  auto deleted = delete_smart_folder(state, arg_at(args, 0));
  // Success is answered with a bare true; nothing else about the deletion reaches the caller.
  if (!deleted) return std::move(deleted).error();
  return Json(true);
}

Result<Json> workspace_notes_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(workspace_notes(state, text_or_empty(arg_at(args, 0))));
}

// Success has two shapes: a bare true when every id was found, or an object with errors when some
// were not. Rating ids 3, 8 and 99 where 99 does not exist still rates 3 and 8 and answers with
// the object, so a caller has to look for errors and not just for a failed call.
Result<Json> set_rating_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  auto absent = set_rating(state, arg_at(args, 0), arg_at(args, 1));
  if (!absent) return std::move(absent).error();
  // The others were rated; the answer says which ids named nothing.
  if (!absent->empty()) return Json{{"errors", absent_sentences("素材", *absent)}};
  return Json(true);
}

Result<Json> get_rating_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(get_rating(state, int_or_zero(arg_at(args, 0))));
}

Result<Json> duplicate_project_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(duplicate_project(state, int_or_zero(arg_at(args, 0))));
}

Result<Json> open_web_service_method(AppState&, const MethodRow&, const JsonArgs& args) {
  // The handler itself opens nothing: it answers with whatever find_web_service returns for the
  // given text.
  return json_result(find_web_service(text_or_empty(arg_at(args, 0))));
}

// ---------------------------------------------------------------------------
// Organising assets: bulk edits, removal with undo, selection summary and
// the manual order

Result<Json> bulk_edit_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  // Ten names share this handler, from update to restoreProjects. The variant picks the edit and
  // the arguments go on whole, to be read by bulk_edit according to that edit.
  return json_result(bulk_edit(state, static_cast<BulkEdit>(row.variant), args));
}

Result<Json> archive_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  // Here the variant is a plain flag and not an enum value: archiveAssets has 1, which becomes
  // true, and unarchiveAssets has 0, which becomes false.
  return json_result(set_archived(state, arg_at(args, 0), row.variant != 0));
}

Result<Json> removal_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  // Six names end here, and canUndoRemoval is the one among them marked read_only. removal_undo
  // must therefore write nothing for kCanUndoRemoval, while the other five may.
  return json_result(removal_undo(state, static_cast<Removal>(row.variant), args));
}

// ---------------------------------------------------------------------------
// Storage: roots, reconnection, backup, restore and import of another library

Result<Json> native_migrate_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(import_library(state, text_or_empty(arg_at(args, 0))));
}

// ---------------------------------------------------------------------------
// The library as a whole: overview, settings, system facts, outside links

Result<Json> system_info_method(AppState& state, const MethodRow&, const JsonArgs&) { return Json(system_info(state)); }

Result<Json> web_services_method(AppState&, const MethodRow&, const JsonArgs&) { return Json(web_service_list()); }

Result<Json> open_tovi_website_method(AppState&, const MethodRow&, const JsonArgs&) {
  return json_result(open_tovi_website());
}

// ---------------------------------------------------------------------------
// The rows. A library name whose feature this build does not have has no
// row and answers like any unknown name.

constexpr int kAddPathsForm = static_cast<int>(AddPathsForm::kAddPaths);
// Constants of type int, because a row's variant is shared by handlers with different enums;
// add_paths_method casts the number back.
constexpr int kDropForm = static_cast<int>(AddPathsForm::kDropOnProject);

// Turns the edit into the row's number, which bulk_edit_method casts back. Taking the enum and not
// an int lets the compiler reject a Removal value put in a bulk row by mistake. It is constexpr
// because kRows is a compile-time constant.
constexpr int bulk(BulkEdit edit) { return static_cast<int>(edit); }
// The counterpart for removal_method. The numbers of the two enums may overlap without harm, since
// a variant is read only by the handler named in the same row.
constexpr int removal(Removal method) { return static_cast<int>(method); }

// Fields left out of a row take their defaults, and those given must follow the order in which
// MethodRow declares them, as C++ demands of designated initialisers. Mark a row read_only only if
// its handler writes nothing on any path: the duplicate review rows leave it off because even
// their reads may store scores. The adapters take the module function as a template argument;
// asset_paths, for one, receives the state and the first argument through first_arg_handler. The
// list row also has a second handler under text.
constexpr MethodRow kRows[] = {
    {.name = "addPaths", .run = add_paths_method, .variant = kAddPathsForm},
    {.name = "allTags", .run = state_handler<all_tags>, .read_only = true},
    {.name = "canUndoTrash", .run = can_undo_trash_method, .read_only = true},
    {.name = "createProject", .run = create_project_method},
    {.name = "dropOnProject", .run = add_paths_method, .variant = kDropForm},
    {.name = "get", .run = first_arg_handler<asset_detail>},
    {.name = "inspectPaths", .run = inspect_paths_method, .read_only = true},
    {.name = "list",
     .run = first_arg_handler<list_assets>,
     .read_only = true,
     .text = first_arg_text_handler<list_assets_text>},
    {.name = "paths", .run = first_arg_handler<asset_paths>, .read_only = true},
    {.name = "previewPaths", .run = preview_paths_method, .read_only = true},
    {.name = "projectMove", .run = project_move_method},
    {.name = "purgeTrash", .run = purge_trash_method},
    {.name = "rebuildFts", .run = rebuild_fts_method},
    {.name = "renameAsset", .run = rename_asset_method},
    {.name = "renameProject", .run = args_handler<rename_project>},
    {.name = "rescan", .run = state_handler<rescan_library>, .failure_code = DiagnosticCode::kImportFailed},
    {.name = "resolveMedia", .run = args_handler<resolve_media>, .read_only = true},
    {.name = "restoreTrash", .run = restore_trash_method},
    {.name = "trash", .run = trash_method, .failure_code = DiagnosticCode::kAssetWriteFailed},
    {.name = "undoTrash",
     .run = state_handler<undo_last_trash_batch>,
     .failure_code = DiagnosticCode::kAssetWriteFailed},
    {.name = "version", .run = version_method, .read_only = true, .instant = true},
    {.name = "versionList", .run = version_list_method, .read_only = true},
    {.name = "versionSetPrimary", .run = version_set_primary_method},

    // Small library methods.
    {.name = "smartFolderList", .run = state_handler<smart_folder_list>, .read_only = true},
    {.name = "smartFolderSave", .run = first_arg_handler<save_smart_folder>},
    {.name = "smartFolderDelete", .run = smart_folder_delete_method},
    {.name = "workspaceNotes", .run = workspace_notes_method, .read_only = true},
    {.name = "workspaceNoteSave", .run = args_handler<save_workspace_note>},
    {.name = "setRating", .run = set_rating_method},
    {.name = "getRating", .run = get_rating_method, .read_only = true},
    {.name = "duplicateProject", .run = duplicate_project_method},
    {.name = "setPaused", .run = first_arg_handler<set_import_paused>},
    {.name = "openWebService", .run = open_web_service_method},
    {.name = "promptsAll", .run = state_handler<prompts_all>, .read_only = true},
    {.name = "promptSave", .run = first_arg_handler<save_prompt>},
    {.name = "promptDelete", .run = first_arg_handler<delete_prompt>},
    {.name = "catSave", .run = first_arg_handler<save_prompt_category>},
    {.name = "catDelete", .run = first_arg_handler<delete_prompt_category>},
    {.name = "allModels", .run = state_handler<all_models>, .read_only = true},

    // Organising assets.
    {.name = "update",
     .run = bulk_edit_method,
     .failure_code = DiagnosticCode::kAssetWriteFailed,
     .variant = bulk(BulkEdit::kUpdate)},
    {.name = "addTag",
     .run = bulk_edit_method,
     .failure_code = DiagnosticCode::kAssetWriteFailed,
     .variant = bulk(BulkEdit::kAddTag)},
    {.name = "removeTag",
     .run = bulk_edit_method,
     .failure_code = DiagnosticCode::kAssetWriteFailed,
     .variant = bulk(BulkEdit::kRemoveTag)},
    {.name = "setPick", .run = bulk_edit_method, .variant = bulk(BulkEdit::kSetPick)},
    {.name = "ungroup", .run = bulk_edit_method, .variant = bulk(BulkEdit::kUngroup)},
    {.name = "groupVersions", .run = bulk_edit_method, .variant = bulk(BulkEdit::kGroupVersions)},
    {.name = "addToProject", .run = bulk_edit_method, .variant = bulk(BulkEdit::kAddToProject)},
    {.name = "removeFromProject", .run = bulk_edit_method, .variant = bulk(BulkEdit::kRemoveFromProject)},
    {.name = "moveToProject", .run = bulk_edit_method, .variant = bulk(BulkEdit::kMoveToProject)},
    {.name = "restoreProjects", .run = bulk_edit_method, .variant = bulk(BulkEdit::kRestoreProjects)},
    {.name = "archiveAssets", .run = archive_method, .variant = 1},
    {.name = "unarchiveAssets", .run = archive_method, .variant = 0},
    {.name = "forget", .run = removal_method, .variant = removal(Removal::kForget)},
    {.name = "clearMissing", .run = removal_method, .variant = removal(Removal::kClearMissing)},
    {.name = "removeSource", .run = removal_method, .variant = removal(Removal::kRemoveSource)},
    {.name = "deleteProject", .run = removal_method, .variant = removal(Removal::kDeleteProject)},
    {.name = "undoRemoval", .run = removal_method, .variant = removal(Removal::kUndoRemoval)},
    {.name = "canUndoRemoval", .run = removal_method, .read_only = true, .variant = removal(Removal::kCanUndoRemoval)},
    {.name = "summary", .run = first_arg_handler<selection_summary>, .read_only = true},
    {.name = "reorderAssets", .run = first_arg_handler<reorder_assets>},

    // Storage and import of another library: long runs on the write worker,
    // whose failures are recorded as failed migrations.
    {.name = "nativeMigrate", .run = native_migrate_method, .failure_code = DiagnosticCode::kMigrationFailed},
    {.name = "storageBackup", .run = args_handler<storage_backup>, .failure_code = DiagnosticCode::kMigrationFailed},
    {.name = "storageReconnect",
     .run = args_handler<storage_reconnect>,
     .failure_code = DiagnosticCode::kMigrationFailed},
    {.name = "storageRestore", .run = args_handler<storage_restore>, .failure_code = DiagnosticCode::kMigrationFailed},
    {.name = "storageRoots", .run = state_handler<storage_roots>, .read_only = true},

    // Duplicate review: all on the write connection, since even the reads
    // catch up on scoring or hash files.
    {.name = "dupeClean", .run = dupe_clean_method},
    {.name = "reviewExact", .run = review_exact_method},
    {.name = "reviewIgnore", .run = review_ignore_method},
    {.name = "reviewPairs", .run = review_pairs_method},
    {.name = "reviewRestore", .run = review_restore_method},
    {.name = "reviewScan", .run = review_scan_method},
    {.name = "reviewStart", .run = review_start_method},

    // The library as a whole.
    {.name = "stats", .run = state_handler<library_stats>, .read_only = true},
    {.name = "setting", .run = args_handler<read_setting>, .read_only = true},
    {.name = "setSetting", .run = args_handler<write_setting>},
    {.name = "systemInfo", .run = system_info_method, .read_only = true},
    {.name = "backupNow", .run = state_handler<backup_now>},
    {.name = "webServices", .run = web_services_method, .read_only = true},
    {.name = "openToviWebsite", .run = open_tovi_website_method},

    // Media handed over by the web view, staged under collected/web-drops.
    {.name = "nativeSaveBlob", .run = args_handler<save_web_blob>},
    {.name = "nativeFetchUrl", .run = args_handler<fetch_web_url>},
};

}  // namespace

// The sole way in from outside: the table and its handlers sit in an unnamed namespace. As kRows
// is built at compile time and lives as long as the program, this can be called at any point of
// start-up.
MethodRows library_methods() { return kRows; }

}  // namespace tovi
