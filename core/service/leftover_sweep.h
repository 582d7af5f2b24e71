// Reclaims what interrupted work left once the process that made it is
// gone: restore staging folders, backup folders that never got their
// manifest (in the library, or wherever a staging record names one), a
// board import's extraction folder and part files, the toolbox's work
// folders, thumbnails of rows that were never committed, model staging
// folders that no install job owns any more, and media workers' scratch
// folders in the temporary folder. Nothing a row names is removed, no link
// is followed, and only the exact names the program writes, in the folders
// where it writes them, are candidates. Start-up calls it before the
// background threads run; the maintenance round calls it too, without the
// thumbnails. Each reclaiming pass is recorded as one diagnostics event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

enum class SweepMoment { kStartup, kMaintenance };

// The paths removed, in the order they were removed. Nothing outside the
// real library folder, the model store root, the temporary folder and the
// folders of staging records is looked at.
Result<std::vector<std::filesystem::path>> sweep_leftovers(AppState& state, SweepMoment moment);

// The PDF copies "<digest>.pdf" in the library's zurar-media/pdf, with
// their first-page renders "<digest>-1.png", that a board import killed
// before its commit was the first to store (start-up's recovery hands in
// the digests its journal row recorded): each plain file goes unless a PDF
// row has its digest or any row names it. Neither folder is entered
// through a link. Answers the paths removed.
Result<std::vector<std::filesystem::path>> reclaim_board_pdf_copies(AppState& state,
                                                                    const std::vector<std::string>& digests);

// Exposed for tests only; not part of this module's interface.
// True when no process `pid` runs, or the one that does started after
// `made_ms` (milliseconds since the Unix epoch): the pid was reused.
bool owner_is_gone(int64_t pid, int64_t made_ms);

}  // namespace tovi
