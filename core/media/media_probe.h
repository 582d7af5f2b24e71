// What a media file is and what its thumbnail looks like: ffprobe's facts
// and one small ffmpeg picture (a frame fitted into 480x480, or an audio
// waveform), plus an image header reader for dimensions ffprobe leaves out.
// Ingest calls it before its write transaction, from several threads; it
// touches no database and writes no file. Web media intake reads headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/media/image_orientation.h"
#include "shared/json.h"

namespace tovi {

struct ProbeResult {
  // A whole JPEG for images and videos, a PNG waveform for audio; none when
  // ffmpeg failed or its picture was cut off.
  std::optional<std::string> poster;
  // The preset, ffprobe's JSON, facts synthesized from the image header, or null.
  Json facts;
  // An image's orientation (1 to 8, as EXIF numbers them; 1 when it has
  // none), read from the file (image_orientation.h): how the stored picture
  // is turned or mirrored to show upright. The poster is made upright by
  // it; the stored size follows it (displayed_size).
  int orientation = 1;
  // What the file turned out to be: the kind asked for, or "audio" for a
  // file of a video container whose streams are all sound (its poster is
  // then a waveform).
  std::string kind;
};

// The deadlines and output caps of the two programs. Only tests change them.
struct ProbeLimits {
  std::chrono::nanoseconds facts_time = std::chrono::seconds(20);
  size_t facts_cap = 4 * 1024 * 1024;
  std::chrono::nanoseconds poster_time = std::chrono::seconds(45);
  size_t poster_cap = 2 * 1024 * 1024;
};

// Learns the facts of `path` (or takes `preset` and runs no ffprobe) and
// makes its poster. `kind` is "image", "video" or "audio". Never fails:
// a missing program, a timeout, an exit code other than 0 or output over
// the cap shows as null facts or a missing poster.
ProbeResult probe_media(const std::filesystem::path& resources, const std::filesystem::path& path,
                        std::string_view kind, const std::optional<Json>& preset, const ProbeLimits& limits = {});

// Whether the facts' streams hold sound and no picture.
bool only_audio(const Json& facts);

// The duration in seconds that ffprobe reads from `path` (within the
// limits' facts deadline and cap), when it is finite and above 0.
std::optional<double> probe_media_duration(const std::filesystem::path& resources, const std::filesystem::path& path,
                                           const ProbeLimits& limits = {});

// The probe's checks on facts and a poster however they were made (by the
// programs here or by the resident worker): whether the bytes are a whole
// JPEG (a PNG for audio) and not cut off, and, for an image, the
// dimensions its header holds where the facts leave them out.
bool whole_poster(std::string_view bytes, bool audio);
void fill_dimensions_from_header(const std::filesystem::path& path, Json& facts);

// The width and height a person sees of the first video stream of `facts`
// (the stored width and height): the coded size, swapped when the picture
// is shown turned a quarter, by an image's EXIF `orientation` (5 to 8) or
// by the display matrix of a video stream (a rotation of 90 or 270
// degrees). 0 where the facts give no size.
std::pair<int64_t, int64_t> displayed_size(const Json& facts, int orientation);

// Codec name, format name and dimensions (both above 0) read from the first
// bytes of a PNG, JPEG, GIF, BMP or WebP file.
struct ImageHeader {
  std::string codec_name;
  std::string format_name;
  int32_t width = 0;
  int32_t height = 0;
};

// A decimal number as ffprobe writes durations and frame-rate parts; the
// whole text must be the number (a leading "+" is allowed).
std::optional<double> parse_decimal(std::string_view text);

// Exposed for tests only; not part of this module's interface.
std::optional<ImageHeader> image_format_from_codec(std::string_view bytes);

// Width and height from the first chunk of a RIFF WebP file (lossy,
// lossless or extended).
std::optional<std::pair<int32_t, int32_t>> webp_dimensions(std::string_view bytes);

}  // namespace tovi
