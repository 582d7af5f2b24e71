// Which files are media: the extension table of the three media kinds
// ("image", "video", "audio"). Ingest, walks, path previews, catalogue
// upkeep, versions and the preview cache ask it; it reads no file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovi {

// The media extensions of each kind, compared after ASCII lower-casing.
inline constexpr const char* kImageExtensions =
    "jpg jpeg png webp gif bmp tif tiff heic heif avif jxl psd tga exr jfif";
inline constexpr const char* kVideoExtensions = "mp4 mov m4v webm mkv avi mxf mpg mpeg wmv flv mts";
inline constexpr const char* kAudioExtensions = "mp3 wav m4a aac flac ogg aiff aif opus wma";

// The text after the file name's last dot, ASCII lower-cased; none without
// a dot, for a name whose only dot is its first character, or for text that
// is not UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// "image", "video" or "audio" by the file name's extension; none for any
// other file (".d.mts" type declarations included).
std::optional<std::string> asset_kind_for_extension(const std::filesystem::path& path);
// The same for a bare file name, without a copy: null for no media kind.
const char* asset_kind_of_name(std::string_view name);

}  // namespace tovi
