// Taking back what the add made for a caller whose larger step failed after
// the add's chunks committed: a board package adds its media through the
// library's road, one write transaction a chunk, and takes them back here
// when its board cannot be made, so that a failed import leaves nothing.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// Deletes every asset whose file lies below `folder` (a folder of the
// caller's own, made for this add and named by nothing before it), with
// what the add kept for it: the file index rows (and storage roots newer
// than `roots_before` that no location names any more), probe records,
// the sources below the folder that cover no other asset, and after the
// commit the thumbnails and decoded previews written under the assets'
// ids. The rows that name an asset go with it through the schema's delete
// triggers (full-text rows, duplicate keys, prints, counts).
Status take_back_folder_assets(AppState& state, const std::filesystem::path& folder, int64_t roots_before);

}  // namespace tovi
