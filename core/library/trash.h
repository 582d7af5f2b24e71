// Reversible deletion: `trash` moves each asset's file into a staging
// folder through the file-operation journal and keeps the asset in trash
// (missing=2) with one native_removed entry per file; `undoTrash` and
// `restoreTrash` move files back. The library dispatcher, the duplicate
// clean, media resolution and the purge (staging checks) call this module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/library/file_ops.h"
#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// One row of native_removed. `source` and `dest` are none when the column
// does not hold text.
struct RemovedEntry {
  std::string batch;
  int64_t id = 0;
  std::optional<std::string> source;  // the original path
  std::optional<std::string> dest;    // the staged file
};

// Reads the rows of a query over native_removed that selects batch, id,
// source and dest, in that order.
Result<std::vector<RemovedEntry>> read_removed_entries(Stmt& stmt);

// Where the file of asset `id` at `original` is staged in `batch`: below
// <data>/recoverable-files on the library's volume, else below
// .ToviDesign-待撤回 beside the file; <root>/<batch>/<id>/<file name>.
Result<std::filesystem::path> trash_staging_path(const AppState& state, const std::filesystem::path& original,
                                                 int64_t id, const std::string& batch);

// Method `trash`: answers the number of assets trashed.
Result<int64_t> move_to_recoverable_trash(AppState& state, const std::vector<int64_t>& ids);
// The same for the duplicate clean, merging metadata into the kept assets.
Result<int64_t> move_duplicates_to_trash(AppState& state, const std::vector<int64_t>& ids,
                                         const std::vector<DuplicateMerge>& merges);

// Method `undoTrash`: restores the newest batch.
Result<int64_t> undo_last_trash_batch(AppState& state);
// Restores the entries (all or none); answers how many were restored.
Result<int64_t> undo_trash(AppState& state, const std::vector<RemovedEntry>& entries);

// For every asset in trash its newest entry, only for `ids` unless empty,
// ordered by batch, then id.
Result<std::vector<RemovedEntry>> trash_batch_entries(AppState& state, const std::vector<int64_t>& ids);

// The id list of restoreTrash and purgeTrash: a list of integers >= 1.
Result<std::vector<int64_t>> parse_trash_ids(const Json& argument);

// Whether the asset may not be handed out: removed, or in trash (unless
// `staged_ok` and its file waits in staging). No such asset: false.
Result<bool> is_in_trash(AppState& state, int64_t id, bool staged_ok);

// The staging root when `staged` is exactly <root>/<batch>/<asset>/<name>
// for the entry (`original`, `batch`, `asset` of a purge entry), the root
// being the library's recoverable-files or the folder beside `original`.
std::optional<std::filesystem::path> trash_staging_dir(const AppState& state, const Json& entry,
                                                       const std::filesystem::path& staged);

// True when every step from `staged` up to `root` exists and is no link,
// `staged` is no folder and every step above it is a folder.
bool staged_file_is_plain(const std::filesystem::path& root, const std::filesystem::path& staged);

// Exposed for tests only; not part of this module's interface.
// A new batch id: now_ms, the process id and a 20-digit process-wide
// counter, joined by "-", so that text order is time order.
std::string make_trash_batch_id();

}  // namespace tovi
