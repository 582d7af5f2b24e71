// Where the library keeps its generated files: the per-asset thumbnail
// folders and the decoded previews that stand in for HEIC and JPEG XL files
// (written with shared/files.h). Ingest, catalogue upkeep, classification,
// previews and media resolution use them; which files are media is
// core/runtime/media_kinds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// <data>/thumbs/<id mod 256 as two hex digits>/<id>_t.jpg, or .png for audio.
// Pure: creates nothing.
std::filesystem::path thumbnail_path(const AppState& state, int64_t id, std::string_view kind);
// Its folder's number: the id mod 256.
unsigned thumbnail_slot(int64_t id);

// "heic" for HEIC and HEIF files, "jxl" for JPEG XL, else none.
std::optional<std::string> preview_format(const std::filesystem::path& path);

// A PNG ffmpeg can read in place of a HEIC/HEIF or JPEG XL file, decoded
// once per modification time and size into the asset's thumbnail folder;
// any other file is its own preview.
Result<std::filesystem::path> preview_cache_path(AppState& state, int64_t id, const std::filesystem::path& path);

// Moves a finished preview over `final`; losing the race to another thread
// that already put the same preview there counts as success.
Status replace_preview(const std::filesystem::path& temporary, const std::filesystem::path& final_path);

}  // namespace tovi
