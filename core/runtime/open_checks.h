// The checks a library must pass before the core touches its schema: not
// written by a newer version, sound by SQLite's quick check, and holding the
// tables its recorded version promises. Called by the start-up sequence,
// apply_library_schema and the restore of a backup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/runtime/db.h"
#include "core/runtime/error.h"

namespace tovi {

// Read-only. Refuses to run inside a transaction.
Status check_library_integrity(Connection& conn);

// The opening gate of start-up step 4, given the data folder that holds
// library.db.
Status check_library_version(Connection& conn, const std::filesystem::path& data_dir);

Result<bool> schema_has_table(Connection& conn, const std::string& name);

// How many of media_files.observed_mtime and .hash_checked_at exist (0 to 2).
Result<int64_t> media_checksum_columns_present(Connection& conn);

}  // namespace tovi
