/*
 * Trashes, renames and restores library files while keeping the database in step. Each operation
 * hands run_journaled_operation its list of moves and a callback that changes the rows; the first
 * failing statement ends the callback with its error. Trash and restore are tied by native_removed
 * and assets.missing: trashing adds one row per file and sets missing to 2, and restoring demands
 * exactly that row and that state before it sets 0.
 */
#include "core/library/file_ops.h"

#include <optional>

#include "core/library/classify.h"
#include "core/library/fts.h"
#include "core/library/library_neighbours.h"
#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "core/runtime/open_checks.h"

namespace tovi {

namespace {

// The first value goes to parameter 1, so the order of params must follow the placeholders in the
// SQL.
Status run_statement(Connection& db, std::string_view sql, const JsonArgs& params) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::move(stmt).error();
  for (size_t i = 0; i < params.size(); ++i) stmt->bind_json(static_cast<int>(i + 1), params[i]);
  return stmt->run();
}

// The commit step shared by both trash kinds.
Status record_trashed_entries(AppState& state, const std::vector<TrashedEntry>& entries, const std::string& batch) {
  for (const TrashedEntry& entry : entries) {
    TOVI_TRY(move_file_location(state, entry.original, entry.staged));
    TOVI_TRY(run_statement(state.db, "INSERT INTO native_removed VALUES(?,?,?,?)",
                           {batch, entry.asset_id, entry.original.string(), entry.staged.string()}));
    // This UPDATE leaves assets.path alone; file_op_restore later looks for missing=2 together
    // with the original path.
    TOVI_TRY(run_statement(state.db, "UPDATE assets SET missing=2 WHERE id=?", {entry.asset_id}));
  }
  return {};
}

// The kept asset takes what the removed one had and it lacked.
Status merge_duplicate_metadata(AppState& state, const std::vector<DuplicateMerge>& merges) {
  bool boards_retargeted = false;
  for (const DuplicateMerge& group : merges) {
    for (int64_t removed : group.removed) {
      // ?1 is the kept asset and ?2 the removed one in the statements below. Removed assets are
      // taken in list order, so an empty note followed by "A" and then "B" ends as "A". A prompt
      // is taken only while the kept row has neither prompt nor prompt_src. pick takes the larger
      // value, with NULL counting as 0.
      const JsonArgs ids{group.kept, removed};
      TOVI_TRY(run_statement(state.db,
                             "INSERT OR IGNORE INTO asset_projects SELECT ?1,project_id FROM asset_projects "
                             "WHERE asset_id=?2",
                             ids));
      TOVI_TRY(run_statement(
          state.db, "INSERT OR IGNORE INTO asset_tags SELECT ?1,tag_id FROM asset_tags WHERE asset_id=?2", ids));
      // Every expression reads the kept row as it was before this UPDATE,
      // so prompt and prompt_src are decided together.
      TOVI_TRY(
          run_statement(state.db,
                        "UPDATE assets SET "
                        "note=CASE WHEN coalesce(note,'')='' THEN (SELECT note FROM assets WHERE id=?2) ELSE note END,"
                        "prompt=CASE WHEN coalesce(prompt,'')='' AND coalesce(prompt_src,'')='' "
                        "AND coalesce((SELECT prompt FROM assets WHERE id=?2),'')<>'' "
                        "THEN (SELECT prompt FROM assets WHERE id=?2) ELSE prompt END,"
                        "prompt_src=CASE WHEN coalesce(prompt,'')='' AND coalesce(prompt_src,'')='' "
                        "AND coalesce((SELECT prompt FROM assets WHERE id=?2),'')<>'' "
                        "THEN (SELECT prompt_src FROM assets WHERE id=?2) ELSE prompt_src END,"
                        "pick=max(coalesce(pick,0),coalesce((SELECT pick FROM assets WHERE id=?2),0)) "
                        "WHERE id=?1",
                        ids));
    }
    // Boards take every group's merge at once, where the first group's
    // would come: each board is then read and written once, however many
    // groups there are.
    if (const auto retarget = library_neighbours().retarget_board_assets; retarget && !boards_retargeted) {
      boards_retargeted = true;
      TOVI_TRY(retarget(state.db, merges));
    }
    // Once per group, after its last removed asset, so the index is built from the fully merged
    // row.
    TOVI_TRY(reindex_asset_fts(state.db, group.kept));
  }
  return {};
}

}  // namespace

// Moves and entries must describe the same files: the moves go to the runner, the entries only
// drive the database rows, and nothing here compares the two.
Status file_op_trash(AppState& state, const std::vector<MovePair>& moves, const std::vector<TrashedEntry>& entries,
                     const std::string& batch) {
  return run_journaled_operation(state, "trash", moves,
                                 [&](AppState& s) { return record_trashed_entries(s, entries, batch); });
}

Status file_op_trash_duplicates(AppState& state, const std::vector<MovePair>& moves,
                                const std::vector<TrashedEntry>& entries, const std::string& batch,
                                const std::vector<DuplicateMerge>& merges) {
  return run_journaled_operation(state, "trash", moves, [&](AppState& s) -> Status {
    // Marking the copies missing=2 keeps their rows in assets, so the merge can still read their
    // notes, prompts and picks.
    TOVI_TRY(record_trashed_entries(s, entries, batch));
    return merge_duplicate_metadata(s, merges);
  });
}

Status file_op_rename(AppState& state, const MovePair& move, int64_t asset_id, const std::string& asset_kind,
                      const std::string& new_name, const std::string& new_path, const std::string& old_path) {
  return run_journaled_operation(state, "rename", {move}, [&](AppState& s) -> Status {
    const std::optional<std::string> group = version_group_key(new_path, asset_kind);
    // A group set by hand (grp_manual=1) survives the rename; otherwise grp follows the new path,
    // and an empty Json is bound when that yields no group.
    TOVI_TRY(run_statement(s.db,
                           "UPDATE assets SET name=?1,path=?2,"
                           "grp=CASE WHEN grp_manual=1 THEN grp ELSE ?3 END WHERE id=?4",
                           {new_name, new_path, group ? Json(*group) : Json(), asset_id}));
    // The source's path changes only for a source of kind 'file' with no other asset; with a
    // second asset under it, the row stays as it is.
    TOVI_TRY(run_statement(s.db,
                           "UPDATE sources SET path=?1 WHERE kind='file' "
                           "AND id=(SELECT source_id FROM assets WHERE id=?2) "
                           "AND NOT EXISTS(SELECT 1 FROM assets WHERE source_id=sources.id AND id<>?2)",
                           {new_path, asset_id}));
    // The table may be absent, and preparing an UPDATE against it would then fail the rename.
    auto capture = table_exists(s.db, "tovi_capture");
    if (!capture) return std::move(capture).error();
    if (*capture)
      TOVI_TRY(
          run_statement(s.db, "UPDATE tovi_capture SET file=?,name=? WHERE asset=?", {new_path, new_name, asset_id}));
    // Version rows are matched by the old path and not by the asset's id, which is why the caller
    // passes both paths.
    TOVI_TRY(run_statement(s.db, "UPDATE asset_versions SET path=? WHERE path=?", {new_path, old_path}));
    TOVI_TRY(relocate_asset_file(s, asset_id, new_path));
    TOVI_TRY(record_file_location(s, asset_id));
    return reindex_asset_fts(s.db, asset_id);
  });
}

Status file_op_restore(AppState& state, const std::vector<MovePair>& moves, const std::vector<Json>& removed_rows) {
  return run_journaled_operation(state, "undoTrash", moves, [&](AppState& s) -> Status {
    // A move's source is here the place in the trash, while a removed row's source is the file's
    // original path and its dest the place in the trash.
    for (const MovePair& move : moves) TOVI_TRY(move_file_location(s, move.source, move.destination));
    for (const Json& row : removed_rows) {
      const std::string source = member_text(row, "source");
      const int64_t id = member_int(row, "id");
      TOVI_TRY(run_statement(s.db, "DELETE FROM native_removed WHERE batch=? AND id=? AND source=? AND dest=?",
                             {member_text(row, "batch"), id, source, member_text(row, "dest")}));
      // Read straight after the DELETE, since the next statement that changes rows overwrites the
      // count. 0 means the record is gone or differs in one of its four values.
      if (sqlite3_changes(s.db.get()) != 1) return UserError("回收站记录已变化，本次还原未保存");
      TOVI_TRY(run_statement(s.db, "UPDATE assets SET missing=0 WHERE id=? AND missing=2 AND path=?", {id, source}));
      // An asset that is already present (missing=0) or now has another path gives 0 changes and
      // stops the restore, so its newer state is not overwritten.
      if (sqlite3_changes(s.db.get()) != 1) return UserError("素材记录已变化，本次还原未保存");
    }
    return {};
  });
}

}  // namespace tovi
