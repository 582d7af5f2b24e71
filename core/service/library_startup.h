// The library start-up sequence: take the folder's exclusive lock, then
// open, check, upgrade and repair library.db. core_main runs it for the
// library modes; the command line and the MCP server run it before they
// open their own connection, so their first run on a new folder creates the
// library and a run on an older one upgrades it.
#pragma once

#include <filesystem>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// The library's exclusive lock, held by the open descriptor until it is
// dropped (the system drops it too if the process dies).
struct LibraryLock {
  int fd = -1;
  LibraryLock() = default;
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  ~LibraryLock();
};

// Creates the data folder and takes `.tovi-library.lock` without waiting;
// a lock held elsewhere fails with "此资料库已在另一个 ToviDesign 进程中打开".
Status take_library_lock(const std::filesystem::path& data_dir, LibraryLock& lock);

// Steps 1 to 8 on the locked data folder: the start-up AppState. With
// `trust_check_record` (the one-shot modes) step 2 may rely on the record
// of an earlier clean check of unchanged files instead of reading the
// whole file (check_library_at_startup).
Result<AppState> open_library(bool trust_check_record);

// The read-write state of an agent door (command line, MCP server). When no
// other process holds the library, the start-up runs under the lock, which
// is released again before the door goes on with the start-up's state;
// when one does, that process has already run it, and the door opens a
// connection of its own.
Result<AppState> open_library_for_door();

}  // namespace tovi
