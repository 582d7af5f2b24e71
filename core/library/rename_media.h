// Two library methods that touch an asset's files: `renameAsset` gives the
// file a new name in its folder (keeping its extension) through the
// file-operation journal, and `resolveMedia` names the local file that
// shows an asset, its thumbnail, a video frame, its display copy or a
// prompt's thumbnail, refusing trashed assets. The library dispatcher calls them.
#pragma once

#include <cstdint>
#include <string>

#include "core/runtime/app_state.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// Method renameAsset: answers {"ok": true, "name": <new file name>}.
Result<Json> rename_asset(AppState& state, int64_t id, const std::string& name);

// Method resolveMedia with its arguments [kind, id, variant, board]:
// answers the path as JSON text.
Result<Json> resolve_media(AppState& state, const JsonArgs& args);

// Exposed for tests only; not part of this module's interface.
// The file name a rename gives: the requested name trimmed, with the kept
// extension (the path's when the stored `ext` is empty or the same, else
// the stored one); "文件名无效" for an empty, hidden or unsafe base.
Result<std::string> renamed_file_name(const std::string& path_name, const std::string& stored_ext,
                                      const std::string& requested);

}  // namespace tovi
