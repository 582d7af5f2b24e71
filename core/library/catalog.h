// Catalogue upkeep: one pass per maintenance round keeps the library in
// step with the disk — expires old trash, rescans watched sources for new
// and changed files, marks assets whose files were deleted as gone, fills
// missing video frames, and stamps the library as changed when it did any
// of that. It never deletes an asset row or touches a user's file.
#pragma once

#include <optional>
#include <string>

#include "core/library/upkeep_record.h"
#include "core/runtime/app_state.h"

namespace tovi {

// One pass on the maintenance thread's own state.
Status catalog_tick(AppState& state);

// What the maintenance thread keeps between its passes so that a library
// where nothing changed is not walked again: change watches on every folder
// the last pass listed (set just before it listed them) and on the preview
// folders, the mount table, the watched sources' rows and roots, and the
// library's count of asset changes. Disarmed, the next pass walks.
struct CatalogMonitor {
  int events_fd = -1;
  int mounts_fd = -1;
  bool armed = false;
  std::string sources;
  int64_t data_version = -1;
  int64_t own_changes = -1;
  std::optional<ChangeCount> rows_count;
  // Whether a pass of this monitor walked; whether the last walk found the
  // library as a record of an earlier clean pass describes it, and so
  // judged no row.
  bool walked = false;
  bool walked_as_recorded = false;

  CatalogMonitor() = default;
  ~CatalogMonitor();
  CatalogMonitor(const CatalogMonitor&) = delete;
  CatalogMonitor& operator=(const CatalogMonitor&) = delete;
};

// The maintenance thread's pass: the whole pass when anything it could
// notice may have changed since the last one (or the last could not be
// watched), else only the trash expiry and the video previews. True when
// it walked the sources.
Result<bool> catalog_tick(AppState& state, CatalogMonitor& monitor);

// Writes the library-changed stamp `nativeChange`.
Status touch_library_change(AppState& state, const std::string& stamp);

}  // namespace tovi
