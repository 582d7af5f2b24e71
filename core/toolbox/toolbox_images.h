// The image operations built from ffmpeg and ffprobe command lines: the
// size of an image, the resize and crop/rotate/flip edits, AVIF with a
// separate alpha plane, the collage of 2 to 64 images and the palette of
// up to 8 dominant colours with its ASE, GPL and HEX outputs. A tool chunk
// calls them with its work folder's paths; the conversion calls encode_avif.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

struct ImageSize {
  int64_t width = 0;
  int64_t height = 0;
};

// Width and height of the first video stream; both at least 1 and at most
// 80,000,000 pixels together.
Result<ImageSize> probe_image_size(AppState& state, const std::filesystem::path& image);
// The same ffprobe reading (15 s, 64 KiB of output) without the limits;
// `no_width` or `no_height` when ffprobe reports no integer for it.
Result<ImageSize> probe_stream_size(AppState& state, const std::filesystem::path& image, const char* no_width,
                                    const char* no_height);

// "resize" scales; any other operation crops, rotates and mirrors. The
// output (a PNG) must not exist yet.
Status transform_image(AppState& state, const std::string& operation, const std::filesystem::path& input,
                       const std::filesystem::path& output, const Json& options);

// An AVIF still whose colour picture and alpha plane are two streams.
Status encode_avif(AppState& state, const std::filesystem::path& input, const std::filesystem::path& output,
                   const Json& options);

// The inputs fitted into square cells, in a row, a column or a grid, on a
// transparent PNG canvas.
Status render_collage(AppState& state, const std::vector<std::filesystem::path>& inputs,
                      const std::filesystem::path& output, const Json& options);

// The palette files written to "调色板" in the library folder and the
// message that lists their HEX values.
struct PaletteFiles {
  std::filesystem::path ase;
  std::filesystem::path gpl;
  std::string message;
};
Result<PaletteFiles> extract_palette(AppState& state, const std::filesystem::path& input);

}  // namespace tovi
