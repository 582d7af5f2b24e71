// Pixels measured from a poster (the JPEG or PNG thumbnail that the probe
// makes) by ffmpeg: its average colour, and the 16x16 print by which
// visually alike images are found. Ingest measures both before its write
// transaction; the duplicate index prints a stored thumbnail file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tovi {

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
};

// The average colour of a poster (the thumbnail's bytes, a JPEG or PNG),
// measured by ffmpeg scaling it to one pixel. Touches no library, so ingest
// runs it with the probe, before its write transaction. Fails only when
// ffmpeg cannot be started; a failed or odd run, a run past `limit`
// (killed) or output other than one pixel is none.
Result<std::optional<Rgb>> poster_colour(const std::filesystem::path& resources, std::string_view poster,
                                         std::chrono::nanoseconds limit = std::chrono::seconds(20));

// A print is 16 rows of 16 pixels, 3 bytes each (red, green, blue).
inline constexpr size_t kVisualPrintBytes = 768;

// The print of a poster (a thumbnail's bytes, fed to ffmpeg on standard
// input), or none when ffmpeg fails or gives anything but 768 bytes.
std::optional<std::string> poster_print_pixels(const std::filesystem::path& resources, std::string_view poster);

// The print of a thumbnail file, likewise.
std::optional<std::string> thumbnail_print_pixels(const std::filesystem::path& resources,
                                                  const std::filesystem::path& thumbnail);

}  // namespace tovi
