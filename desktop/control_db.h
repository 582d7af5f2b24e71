// The control database "tovi-control.db" in the installed program's
// LocalState folder: the library selection record with its revision, the
// first-use decision and the marker that the legacy JSON files were taken
// in. It is built whole under a temporary name and published by a move that
// never replaces, opened and verified for each operation, and never
// migrated, replaced or deleted.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tovi {

inline constexpr const char kControlDbName[] = "tovi-control.db";

// What an operation reads: the record (none while the default library was
// never switched away from), its revision and the first-use approval.
struct StoredSelection {
  std::optional<std::string> record;
  int64_t revision = 0;
  bool approved = false;
};

// One open, verified connection; dropping it closes it.
struct ControlDb {
  sqlite3* db = nullptr;

  ControlDb() = default;
  explicit ControlDb(sqlite3* handle) : db(handle) {}
  ControlDb(ControlDb&& other) noexcept;
  ControlDb& operator=(ControlDb&&) = delete;
  ControlDb(const ControlDb&) = delete;
  ControlDb& operator=(const ControlDb&) = delete;
  ~ControlDb();
};

// The verified control database of this LocalState, created first (with the
// legacy files imported) when it does not exist yet.
Result<ControlDb> open_control_db_file(const std::filesystem::path& local_state, std::string_view package_family);

Result<StoredSelection> read_profile_selection(ControlDb& control);

// Replaces the record only while the stored revision and record are still
// `expected`'s, raising the revision by one.
Status update_profile_selection(ControlDb& control, const StoredSelection& expected, std::string_view record);

Status approve_first_use(ControlDb& control);

}  // namespace tovi
