// The checks a library must pass before the core touches its schema: not
// written by a newer version, sound by SQLite's quick check, and holding the
// tables its recorded version promises; an older library is copied beside
// itself before it is upgraded. Called by the start-up sequence,
// apply_library_schema and the restore of a backup, which also use the
// scrubbed library snapshots made here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/runtime/db.h"
#include "shared/error.h"

namespace tovi {

// Read-only. Refuses to run inside a transaction. The quick check reads one
// snapshot on a connection of its own and is repeated under the write lock
// before a failure counts, so that another process writing the library
// meanwhile cannot make it look damaged.
Status check_library_integrity(Connection& conn);

// The start-up's first gate on the library.db of `data_dir`: the integrity
// check, after which a clean quick check leaves its record in the folder
// (check_record.h) and a failed one removes it. With `trust_record` a
// record that names the files exactly as they are stands in for the quick
// check: the one-shot doors, which start far more often than the service,
// rely on the service's and each other's findings; the service always reads
// the whole file.
Status check_library_at_startup(Connection& conn, const std::filesystem::path& data_dir, bool trust_record);

// At the orderly end of a one-shot process whose start-up found the file
// sound on `conn` (or relied on the record of a check that did): the record
// again, for the files as they now are, when every change since was a
// commit of `conn` itself. It is left as it is (so the next start reads the
// whole file) when another connection committed meanwhile (the data
// version moved), library.db itself changed or the log was replaced, this
// process met a damaged file, a transaction is still open or another
// writer holds the lock. A record not renewed costs a full check, no more.
Status renew_check_record(Connection& conn, const std::filesystem::path& data_dir);

// Switches the connection to write-ahead logging with normal syncing. The
// switch changes no content, so a file the connection has just found sound
// stays checked for the gates after it.
Status switch_to_wal(Connection& conn);

// The opening gate of start-up step 4, given the data folder that holds
// library.db: the integrity check, then a snapshot of a library below the
// current version, "library.db.v<N>.sqlite-backup" in the data folder.
Status check_library_version(Connection& conn, const std::filesystem::path& data_dir);

// Copies the whole main database of `source` into `destination` with the
// online backup (in steps, giving up after 19 s of a busy source), then
// scrubs the copy. Neither connection may be inside a transaction.
Status snapshot_library(Connection& source, Connection& destination);

// Removes from a library copy every secret and sign-in state of this
// installation (local_auth_state, secrets kept in settings rows) and
// vacuums the copy when anything was removed.
Status scrub_snapshot(Connection& conn);

Result<bool> table_exists(Connection& conn, const std::string& name);

// Exposed for tests only; not part of this module's interface.
// How many of media_files.observed_mtime and .hash_checked_at exist (0 to 2).
Result<int64_t> media_checksum_columns_present(Connection& conn);

}  // namespace tovi
