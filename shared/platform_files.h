// The write-through move that never replaces an existing target and never
// copies across volumes, the flushed copy into a new file, and the check of
// a move's target path. Used by the upgrade snapshot, verified copies, the
// file-operation journal, restore and the import of tool outputs.
// Flushing a single file or folder lives in shared/files.h, included here.
#pragma once

#include <cstdint>
#include <filesystem>

#include "shared/error.h"
#include "shared/files.h"

namespace tovi {

// Renames `from` to `to` (file or folder): fails when `to` exists, fails
// with the system's error across volumes, and flushes the moved entry and
// both folders before it returns.
Status move_file_write_through(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `destination` (never opening an existing file), fills it from
// `source` and flushes it to disk before closing; answers the bytes copied.
// A copy that fails after creating `destination` removes it again.
Result<uint64_t> copy_into_new_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// Copies `from` to its end into `to` in 1 MiB pieces, adding the bytes
// written to `copied`; fails with the system's error of the read or write.
Status copy_bytes(int from, int to, uint64_t& copied);

// The final path of an existing entry, links resolved (the final-path
// query); a path that cannot be resolved fails with the system's reason.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Exposed for tests only; not part of this module's interface.
// The path with its parent folder in canonical absolute form and its own
// name kept as given: "文件移动缺少有效文件名" without a name, "文件移动缺少父目录"
// without a parent, else the system's error when the parent cannot be resolved.
Result<std::filesystem::path> check_move_target(const std::filesystem::path& path);

}  // namespace tovi
