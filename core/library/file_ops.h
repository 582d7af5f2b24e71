// The kinds of journaled file operation the library runs: trash (also for
// the duplicate clean, which merges each duplicate into the asset it keeps),
// undo of a trash, and rename. Each hands its moves and its database work
// to the journal engine; trash and rename call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/journal.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// A trashed asset: its file moves from `original` to `staged`.
struct TrashedEntry {
  int64_t asset_id = 0;
  std::filesystem::path original;
  std::filesystem::path staged;
};

// A duplicate group of the duplicate clean: `kept` takes the projects, tags,
// note, prompt and pick of each of `removed`, in order.
struct DuplicateMerge {
  int64_t kept = 0;
  std::vector<int64_t> removed;
};

// Kind 'trash': index entries follow the files, one native_removed row per
// entry, the assets marked in trash (missing=2).
Status file_op_trash(AppState& state, const std::vector<MovePair>& moves, const std::vector<TrashedEntry>& entries,
                     const std::string& batch);
// Kind 'trash' for the duplicate clean: as file_op_trash, then the merges.
Status file_op_trash_duplicates(AppState& state, const std::vector<MovePair>& moves,
                                const std::vector<TrashedEntry>& entries, const std::string& batch,
                                const std::vector<DuplicateMerge>& merges);
// Kind 'rename': the asset, its single-file source, capture entries,
// versions, file index and full-text row follow the new name.
Status file_op_rename(AppState& state, const MovePair& move, int64_t asset_id, const std::string& asset_kind,
                      const std::string& new_name, const std::string& new_path, const std::string& old_path);
// Kind 'undoTrash': index entries follow the files back; each removed row
// (an object with `batch`, `id`, `source`, `dest` as read from
// native_removed) is deleted and its asset made present again.
Status file_op_restore(AppState& state, const std::vector<MovePair>& moves, const std::vector<Json>& removed_rows);

}  // namespace tovi
