// The "privacy" tool: a copy of a JPEG, PNG or WebP picture without the
// metadata that can tell who took it or where, made losslessly by copying
// segments and chunks byte for byte (the picture data is never decoded).
// The chunk runner of toolbox_operations calls strip_metadata per input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tovi {

// Scope "all" drops EXIF (keeping only a non-default orientation), XMP,
// IPTC, comments and text chunks; scope "gps" erases the GPS directory
// inside EXIF and the XMP packets that carry a position, and keeps the
// rest byte for byte. `output` is written only once the copy is whole.
Status strip_metadata(const std::filesystem::path& input, const std::filesystem::path& output,
                      const std::string& scope);

// The rewritten EXIF block (with its "Exif\0\0" prefix when it had one), or
// none when the block goes. With `gps_only` the block keeps its length and
// everything but the GPS directory; otherwise only the orientation stays.
Result<std::optional<std::string>> rewrite_exif(std::string_view block, bool gps_only);

struct TiffHeader {
  uint32_t ifd0 = 0;
  bool little_endian = true;
  uint16_t entries = 0;  // IFD0's entry count
};

Result<TiffHeader> read_tiff_header(std::string_view tiff);

}  // namespace tovi
