// Decoders of the image formats ffmpeg cannot read itself: a PNG rendition
// of a HEIC/HEIF or JPEG XL file, which the library's preview cache
// (preview_cache_path) keeps in the file's place for probing and viewing.
#pragma once

#include <filesystem>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// Writes the PNG rendition of `source` at `target`. The decoders are not
// built yet: both fail.
Status decode_heic_preview(AppState& state, const std::filesystem::path& source, const std::filesystem::path& target);
Status jxl_preview(AppState& state, const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tovi
