// The record of a clean integrity check of a library: what library.db and
// its write-ahead log looked like when the whole file was last found sound
// (identity, size, modification time, SQLite's change counter and the log's
// header). A later one-shot start of the same library may rely on it
// instead of reading the whole file again while nothing of that differs.
// Kept in the library folder by the start-up's first gate (open_checks).
#pragma once

#include <filesystem>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// What the record names of library.db and library.db-wal in `data_dir`, as
// they are now. An empty or missing log counts as none.
Result<Json> library_file_state(const std::filesystem::path& data_dir);

// Whether the record in `data_dir` names exactly `state`. A missing,
// unreadable or garbled record names nothing.
bool check_record_matches(const std::filesystem::path& data_dir, const Json& state);

// Writes the record of a check that found the files sound: `before` as read
// when the check began, which must equal the files now. Nothing is written
// when they changed meanwhile, or when a file changed so recently that a
// later write could leave it with the same modification time.
Status write_check_record(const std::filesystem::path& data_dir, const Json& before);

// Writes the record of `state`, the files as a process whose start found
// them sound leaves them after changes that were all its own commits. The
// files must still be `state` once the folder's file system stamps a new
// write later than every time `state` names, so that any later change
// moves a time; when that takes more than a moment, nothing is written.
// True when the record was written.
Result<bool> write_renewed_check_record(const std::filesystem::path& data_dir, const Json& state);

// Removes the record, when there is one: the file was found damaged.
void remove_check_record(const std::filesystem::path& data_dir);

}  // namespace tovi
