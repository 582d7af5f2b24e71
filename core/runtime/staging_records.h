// Records of folders that a backup or a restore fills outside the places
// the leftover sweep looks at by name: written in library.db before the
// folder is made, cleared when the work has ended. A record that outlives
// its process names what a killed run left, and the next start's sweep
// reclaims it (core/service/leftover_sweep). Copies of the library never
// carry these rows: the snapshot scrub removes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "shared/error.h"

namespace tovi {

enum class StagingKind { kBackup, kRestore };

struct StagingRecord {
  int64_t id = 0;
  StagingKind kind = StagingKind::kBackup;
  std::filesystem::path path;  // absolute, as the work names it
  int64_t pid = 0;
  int64_t made_ms = 0;
  // The folder's identity once the work made it; none before.
  std::optional<uint64_t> device;
  std::optional<uint64_t> inode;
};

// Records `path` as staging of this process, made now; the record's id.
Result<int64_t> record_staging(Connection& db, StagingKind kind, const std::filesystem::path& path);

// Adds the identity of the folder the work has just made at the record's
// path, so that the sweep removes that folder and no other of the name.
Status note_staging_folder(Connection& db, int64_t id);

// The work ended (finished, or failed and said so): nothing is reclaimed.
Status clear_staging(Connection& db, int64_t id);

// Every record, oldest first.
Result<std::vector<StagingRecord>> staging_records(Connection& db);

}  // namespace tovi
