// The media file index: which physical file, root folder and owner stand
// behind every asset and asset version, with the size, modification time
// and checksum last observed. Writers of asset rows call
// record_file_location after each write; the journal keeps locations
// current when files move; media resolution asks resolve_asset_path.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/error.h"
#include "shared/json.h"
#include "shared/paths.h"

namespace tovi {

// The library owns exactly the files below these subfolders of the library
// folder, always taken in this order; every other file is linked.
inline constexpr std::array<std::string_view, 5> kManagedFolders = {"collected", "工具产物", "zurar-media", "调色板",
                                                                    "recoverable-files"};

// True when `path` starts with all components of `prefix`.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Size and modification time of a regular file (links followed); the time
// as decimal nanoseconds since the Unix epoch, "-" before it.
struct MediaFileFacts {
  int64_t size = 0;
  std::string observed_mtime;
  bool operator==(const MediaFileFacts&) const = default;
};
Result<MediaFileFacts> media_file_facts(const std::filesystem::path& path);

struct StorageRootRow {
  int64_t id = 0;
  std::filesystem::path path;
};
// The root for a normalised path: the library folder for owned files, the
// watched folder that holds a linked file, else its parent folder.
Result<StorageRootRow> ensure_storage_root(AppState& state, const std::filesystem::path& path,
                                           std::string_view ownership);

// Points the asset and its versions without a file at their files and sets
// assets.storage from the file's ownership. Runs in the caller's transaction.
Status link_asset_file(AppState& state, int64_t asset_id);

// link_asset_file inside the caller's open transaction or an immediate one
// of its own; does nothing on a library older than the index.
Status record_file_location(AppState& state, int64_t asset_id);

// The newest storage root's id (0 without any, or on a library older than
// the index): a caller that may have to take back what it adds reads it
// first, so that forget_asset_file removes only roots made after it.
Result<int64_t> last_storage_root(Connection& db);

// Takes the asset's file out of the index before its row is deleted, in the
// caller's transaction: its asset_files row, the file's location and row
// when no other asset or version names the file, and the root of that
// location when it is newer than `roots_before` and no location names it
// any more. An asset without a file row changes nothing.
Status forget_asset_file(AppState& state, int64_t asset_id, int64_t roots_before);

// The asset's own file now lies at `new_path` (after a rename).
Status relocate_asset_file(AppState& state, int64_t asset_id, const std::filesystem::path& new_path);

// The file registered at `old_path` now lies at `new_path`, and every
// version of it follows; an unregistered path changes nothing. Relies on
// the caller's transaction.
Status move_file_location(AppState& state, const std::filesystem::path& old_path,
                          const std::filesystem::path& new_path);

// The file that stands for the asset: its primary version's, else its own.
Result<std::filesystem::path> resolve_asset_path(AppState& state, int64_t asset_id);

// True when `path` lies, component by component, below one of the managed
// folders of `library` (both taken in normal form).
bool is_managed_path(const std::filesystem::path& library, const std::filesystem::path& path);

// Refuses a file that the index records as owned but that lies, once ".."
// and links are resolved, outside the library's managed folders: a stored
// path from a crafted database must never make the library rename, move or
// delete someone else's file. Any other path passes.
Status check_owned_file_inside(AppState& state, const std::filesystem::path& path);

// Refuses to move a file that the index records as linked (a user's own
// file the library only points at) unless the file open at `fd`, found at
// `path`, still has the size and modification time last recorded for it:
// anything else there, edited since or never the file the asset was made
// from, is not the library's to rename, move or put back. On a mismatch
// every asset standing on that file is marked changed (status 0, probed
// again by the next scan) and nothing else is written. Any other path
// passes.
Status check_linked_file_unchanged(AppState& state, const std::filesystem::path& path, int fd);

// Exposed for tests only; not part of this module's interface.
// The media_files id of the file at `path`, made on first sight; a later
// sight with other facts resets its checksum. Reads metadata only.
Result<int64_t> register_media_file(AppState& state, const std::filesystem::path& path, int64_t fallback_size);

}  // namespace tovi
