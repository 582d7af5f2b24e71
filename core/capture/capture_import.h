// captureImport: files and folders dropped on the quick-capture panel (and
// the desktop program's screenshots) become library assets with an entry
// each. Files are copied into <library>/collected/<token>/ unless they
// already lie in the collected area, where they are indexed in place.
#pragma once

#include <filesystem>

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

Result<Json> capture_import(AppState& state, const JsonArgs& args);

// True when `path` is `folder` or lies below it (both canonical).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tovi
