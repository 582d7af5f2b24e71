// The library methods that look at paths on disk rather than at assets:
// inspectPaths and previewPaths describe a drop before it is made, rescan
// re-reads every source and marks assets whose files were deleted. The
// library dispatcher calls them; location_reachable also serves the
// catalogue pass and the trash purge.
#pragma once

#include <filesystem>

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// inspectPaths: one {"path", "name", "dir"} per element of `paths`, in order.
Json inspect_paths(const Json& paths);

// previewPaths: the media files below each path counted by kind ("image",
// "video" and "audio" always present) with their total size as "bytes".
Result<Json> preview_paths(const Json& paths);

// rescan: turns paused watched sources back on, re-indexes every source that
// can be reached and marks assets whose files were deleted as gone. A source
// folder that cannot be reached (an unplugged drive) keeps its assets.
Status rescan_library(AppState& state);

// True when nothing is at `path` while its nearest existing ancestor is a
// folder (not a link) that can be listed: the file was deleted, as opposed
// to lying on a drive that is not attached. False for an existing file and
// for a relative path.
bool location_reachable(const std::filesystem::path& path);

}  // namespace tovi
