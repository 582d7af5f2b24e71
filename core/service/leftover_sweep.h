// Reclaims what interrupted work left inside the library folder and the
// model store once the process that made it is gone: restore staging
// folders, backup folders that never got their manifest, a board import's
// extraction folder and part files, thumbnails of rows that were never
// committed, and model staging folders that no install job owns any more.
// Start-up calls it before the background threads run; the maintenance
// round calls it too, without the thumbnails. Each reclaiming pass is
// recorded as one diagnostics event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

enum class SweepMoment { kStartup, kMaintenance };

// The paths removed, in the order they were removed. Nothing outside
// <data> and the model store root is looked at.
Result<std::vector<std::filesystem::path>> sweep_leftovers(AppState& state, SweepMoment moment);

// Exposed for tests only; not part of this module's interface.
// True when no process `pid` runs, or the one that does started after
// `made_ms` (milliseconds since the Unix epoch): the pid was reused.
bool owner_is_gone(int64_t pid, int64_t made_ms);

}  // namespace tovi
