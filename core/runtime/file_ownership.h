// Whether a file on disk still belongs to something, asked over the media
// file index before a file is handed to the recycle bin or resolved for
// another asset; and the two repairs that keep the index complete, run at
// start-up (step 8) and after importing another library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// The present asset (lowest id) whose own file is the file of the given
// asset's primary version; the given asset when there is none.
Result<int64_t> shared_file_owner(AppState& state, int64_t asset_id);

// True while a present or gone asset, or an asset a board references, still
// stands for the file at `path`.
Result<bool> file_in_use(AppState& state, const std::filesystem::path& path);

// True when a board (the given one, or any) references the asset.
Result<bool> zurar_media_refs(AppState& state, int64_t asset_id, const std::optional<std::string>& board_id);

// True when another owner of the file at `path` waits in the trash or in an
// undo entry to be restored.
Result<bool> file_held_for_undo(AppState& state, const std::filesystem::path& path, int64_t asset_id);

// Links every asset the index does not cover yet, then reconciles staged
// removals.
Status backfill_asset_files(AppState& state);

// Exposed for tests only; not part of this module's interface.
// Finishes the index side of trash moves that a crash cut short.
Status reconcile_staged_removals(AppState& state);

}  // namespace tovi
