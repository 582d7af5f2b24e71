// Purging trash: each staged file is handed to the recycle helper
// (`tovi-recycle`), which moves it into the user's system trash, under a
// journal row of kind 'trashRecycle' of its own; a purge never deletes a
// file itself. Method `purgeTrash`, the 30-day expiry of catalogue upkeep,
// and start-up recovery (recover_trash_recycle) call this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/journal.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// Entries older than this are recycled by the expiry.
inline constexpr int64_t kTrashExpiryMs = 2592000000;  // 30 days
// How long the helper may take for one file before it is killed. A move
// into the trash is a rename; anything longer is a hung helper, and the
// file stays staged.
inline constexpr std::chrono::seconds kRecycleHelperLimit{60};

// <resources>/native/bin/tovi-recycle when it is an existing file; there is
// no search on PATH.
std::optional<std::filesystem::path> recycle_helper_path(const AppState& state);

// Method `purgeTrash` with the parsed ids (empty: everything in trash):
// answers the number of files recycled.
Result<int64_t> purge_trash(AppState& state, const std::vector<int64_t>& ids);

// The expiry: recycles every entry whose batch is older than 30 days.
// Without the helper it does nothing. Called first in every catalogue pass.
Status purge_expired_trash(AppState& state);

// Settles one 'prepared' row of kind 'trashRecycle' at start-up.
Status recover_trash_recycle(AppState& state, const std::string& operation_id, const Json& payload);

// The library's kinds that start-up settles otherwise than by rolling their
// files back: 'trashRecycle', the purge's row, settled by what is on disk.
const std::vector<FileOperationKind>& library_file_operation_kinds();

// The database side of one finished purge, in the caller's transaction:
// answers whether the trash entry was still there.
Result<bool> commit_recycled_entry(AppState& state, const std::string& operation_id, const Json& entry);

// Runs the helper when there is one (true: exit code 0); without one fails
// with "当前安装缺少系统回收组件，文件仍在待撤回位置".
Result<bool> recycle_file(const std::optional<std::filesystem::path>& helper, const std::filesystem::path& root,
                          const std::filesystem::path& staged);

// Exposed for tests only; not part of this module's interface.
// Starts the helper with "--quarantine", the root and the staged file and
// waits at most `limit`, killing it then; true when it exited with 0, an
// error when it could not be started.
Result<bool> recycle_helper_command(const std::filesystem::path& helper, const std::filesystem::path& root,
                                    const std::filesystem::path& staged,
                                    std::chrono::nanoseconds limit = kRecycleHelperLimit);

}  // namespace tovi
