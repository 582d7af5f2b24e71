// The file primitives that must reach the disk before the caller goes on:
// flushing a file or a folder, and the write-through move that never
// replaces an existing target and never copies across volumes. Used by the
// upgrade snapshot, verified copies, the file-operation journal and restore.
#pragma once

#include <filesystem>

#include "shared/error.h"

namespace tovi {

// Flushes a file's content and metadata to disk.
Status sync_file(const std::filesystem::path& path);
// Flushes a folder's entries (a created, renamed or removed name) to disk.
Status sync_folder(const std::filesystem::path& path);

// The path with its parent folder in canonical absolute form and its own
// name kept as given: "文件移动缺少有效文件名" without a name, "文件移动缺少父目录"
// without a parent, else the system's error when the parent cannot be resolved.
Result<std::filesystem::path> check_move_target(const std::filesystem::path& path);

// Renames `from` to `to` (file or folder): fails when `to` exists, fails
// with the system's error across volumes, and flushes the moved entry and
// both folders before it returns.
Status move_file_write_through(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tovi
