// The pictures the core keeps of a media file, made in this process the
// way the former ffmpeg commands made them: the poster (a frame 15 % into a
// video or an image's first frame, fitted into 480x480 and written as
// JPEG; a 480x128 PNG waveform for audio), and from that JPEG, decoded
// once more, its 1x1 average colour and the 16x16 visual print. Each picture
// goes through the same filters, scaler flags and encoder settings as the
// command it replaces, so the bytes are the same. main.cpp calls it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/tovi-media-worker/media_input.h"

namespace tovi::media_worker {

// The poster is taken at most this large, like the former command's cap.
inline constexpr size_t kPosterCap = 2 * 1024 * 1024;

// The poster of `kind` ("image", "video" or "audio") as a whole JPEG or
// PNG, or why there is none. `facts` are the probe's (null when it failed):
// a video's seek point is 15 % of its duration text, and a video with no
// frame from there on shows its first one. An image is turned upright by
// `orientation` (1 to 8, as EXIF numbers them), which the core read from
// the file; the decoder's own display matrix is not used for it.
struct Poster {
  std::optional<std::string> bytes;
  std::string error;
};
Poster make_poster(MediaInput& input, std::string_view kind, const nlohmann::json& facts, int orientation);

// The poster JPEG decoded once and scaled to each of `sizes` as packed
// rgb24 bytes, like `ffmpeg -i pipe:0 -vf scale=WxH -f rawvideo -pix_fmt
// rgb24` for each size; an entry is empty where that size failed.
struct RgbSize {
  int width;
  int height;
};
std::vector<std::optional<std::string>> poster_rgb(std::string_view jpeg, std::initializer_list<RgbSize> sizes);

}  // namespace tovi::media_worker
