// Where the library keeps its generated files and which files are media:
// the extension table of the three media kinds, the per-asset thumbnail
// folders and the decoded previews that stand in for HEIC and JPEG XL files
// (generated files are written with shared/files.h). Ingest, catalogue
// upkeep, classification, previews, media resolution and the file index use
// them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// The media extensions of each kind, compared after ASCII lower-casing.
inline constexpr const char* kImageExtensions = "jpg jpeg png webp gif bmp tif tiff heic heif avif jxl psd tga exr jfif";
inline constexpr const char* kVideoExtensions = "mp4 mov m4v webm mkv avi mxf mpg mpeg wmv flv mts";
inline constexpr const char* kAudioExtensions = "mp3 wav m4a aac flac ogg aiff aif opus wma";

// "image", "video" or "audio" by the file name's extension; none for any
// other file (".d.mts" type declarations included).
std::optional<std::string> asset_kind_for_extension(const std::filesystem::path& path);

// <data>/thumbs/<id mod 256 as two hex digits>/<id>_t.jpg, or .png for audio.
// Pure: creates nothing.
std::filesystem::path thumbnail_path(const AppState& state, int64_t id, std::string_view kind);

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
