// The full backup of the running library (method storageBackup): a scrubbed,
// model-reset snapshot of library.db, a verified copy of every file in the
// managed folders and manifest.json, written last, which lists each file
// with its size and SHA-256. The dispatcher calls it; the restore shares the
// rule for the relative paths a backup may hold.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The largest manifest a backup writes and a restore reads.
inline constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;

// Method storageBackup [target folder]: the target (default
// <library>/backups/library-<ms>-<pid>) must not exist yet.
Result<Json> storage_backup(AppState& state, const JsonArgs& args);

// Fills the created, empty `target` with the backup and answers the reply.
Result<Json> backup_library(AppState& state, const std::filesystem::path& target);

// A relative path a backup may list: "/"-separated plain names, no NUL, ":"
// or "\", valid UTF-8, starting with a managed folder and naming something
// inside it. Answers the path by its names (empty and inner "." parts dropped).
Result<std::filesystem::path> check_backup_relative_path(std::string_view path);

// The stored paths of the owned files that present assets use, as their
// file or as one of their versions: a backup must hold each of them.
Result<std::vector<std::string>> owned_files_in_use(Connection& db);

// Writes a small file whole and flushes it: created new (failing when it
// exists) or, with `create_new` off, an existing file truncated first.
Status write_file_durably(const std::filesystem::path& path, std::string_view bytes, bool create_new);

}  // namespace tovi
