// How a still picture is turned or mirrored to show upright, read from the
// file itself: the EXIF orientation of a JPEG, of a WebP "EXIF" chunk, of a
// PNG "eXIf" chunk or of a TIFF file's first directory, and the rotation
// ("irot") and mirror ("imir") properties of a HEIF or AVIF primary image.
// Both roads of the probe (the media worker and ffmpeg) turn the poster by
// it, and ingest stores the size it shows. Reads no more of a file than
// the records that lead to the value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovi {

// The EXIF orientation (1 to 8) of a JPEG whose first bytes are `head`, as
// its decoder applies it; 1 for any other file or without a valid entry.
int exif_orientation(std::string_view head);

// The orientation entry (0x0112, one SHORT from 1 to 8) of IFD0 of an EXIF
// block: a TIFF structure, with or without the "Exif" and two zero bytes
// before it. 1 without a valid entry.
int exif_block_orientation(std::string_view block);

// What a HEIF or AVIF file's primary image says of itself: its coded size
// (the "ispe" property, 0 when absent) and the orientation its "irot" and
// "imir" properties make, in the order they are associated with it.
struct HeifPrimary {
  int orientation = 1;
  int64_t coded_width = 0;
  int64_t coded_height = 0;
};
// From the payload of the "meta" box (after its version and flags).
HeifPrimary heif_primary(std::string_view meta);

// The orientation as one of the EXIF values of the transform made of a
// rotation by `quarter_turns` counter-clockwise, then, when `mirror` is set,
// a mirror about the vertical (axis 0) or horizontal (axis 1) axis; steps
// apply to the result of `before`.
int turn_orientation(int before, int quarter_turns);
int mirror_orientation(int before, int axis);

// The orientation of the picture file at `path` (1 when it says none or
// cannot be read), and, for a HEIF or AVIF file, its primary image's facts.
int image_orientation(const std::filesystem::path& path);
std::optional<HeifPrimary> heif_file_primary(const std::filesystem::path& path);

}  // namespace tovi
