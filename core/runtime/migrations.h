// The numbered migrations of library.db: every change to an existing table
// after the base schema. apply_library_schema runs migrate_library_schema
// inside its own transaction; PRAGMA user_version records the last script
// that ran, so a script (some hold ALTER TABLE ... ADD COLUMN) never runs twice.
#pragma once

#include <span>

#include "core/runtime/db.h"
#include "shared/error.h"

namespace tovi {

inline constexpr int kLibrarySchemaVersion = 6;

struct LibraryMigration {
  int version;
  const char* script;
};

// Runs every script above the recorded user_version and records each new
// version after its script. Begins and commits nothing: the caller's
// transaction is rolled back when a script fails.
Status migrate_library_schema(Connection& conn);

// Exposed for tests only; not part of this module's interface.
// Versions 1 to kLibrarySchemaVersion in ascending order.
std::span<const LibraryMigration> library_migrations();

}  // namespace tovi
