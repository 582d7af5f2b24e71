// JPEG XL previews: a PNG rendition of a JPEG XL file made by the outside
// programs `jxlinfo` (kind, size and frames, checked before decoding) and
// `djxl`. The library's preview cache and the format preview call it, each
// with an output path of its own.
#pragma once

#include <filesystem>

#include "core/runtime/app_state.h"

namespace tovi {

// Writes an 8-bit PNG of `input` at `output`, or says why not: a file, a
// picture or an animation too large for a preview is refused before
// `djxl` runs.
Status jxl_preview(AppState& state, const std::filesystem::path& input, const std::filesystem::path& output);

}  // namespace tovi
