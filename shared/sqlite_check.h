// SQLite's quick check of a database file as every opener of the library
// runs it: the core's start-up gates and the desktop program's look at a
// library whose core failed to start. The check reads one consistent
// snapshot on a connection of its own, and a failing check is repeated
// once while holding the write lock, so that another process writing the
// file at the time cannot make a sound file look damaged.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "shared/error.h"

namespace tovi {

struct QuickCheck {
  enum class Verdict {
    kSound,    // every row read "ok"
    kDamaged,  // a row other than "ok", or SQLite found the file corrupt or no database
    kSilent,   // the check gave no row at all
  };
  Verdict verdict = Verdict::kSound;
  // The first row that was not "ok", or SQLite's words for the damage.
  std::string problem;
  // The SQLite result code behind a damage SQLite reported as an error
  // (SQLITE_CORRUPT, SQLITE_NOTADB, with their extended codes); SQLITE_OK
  // when the damage came as a row of the check.
  int error_code = SQLITE_OK;
};

// The check on an open handle, inside one read transaction that it begins
// and ends itself (no transaction may be open). A failure to look (busy,
// I/O) is an error; damage is a verdict.
Result<QuickCheck> quick_check_snapshot(sqlite3* db);

// The check of the database file at `path` on connections of its own,
// which write nothing and leave the write-ahead log as they found it. A
// first check that does not find the file sound is repeated once on a
// read-write connection holding the write lock (waiting up to
// `busy_timeout_ms` for another writer to finish), and the repeat's answer
// counts; when no read-write connection can be had, the first answer does.
Result<QuickCheck> quick_check_file(const std::string& path, int busy_timeout_ms);

// Exposed for tests only; not part of this module's interface.
// How many quick checks this process has run, each repeat counted.
uint64_t quick_checks_run();

}  // namespace tovi
