// The tools that run an offline image model on one still image: cut-out
// (remove the background), erase (fill a painted area) and the subject
// focus of the crop tool. ffmpeg decodes, scales and encodes; tovi-vision
// runs the model; the compositing of the model's answer into the full-size
// picture is done here in integer arithmetic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

// The largest picture a model tool takes (width × height), inclusive.
inline constexpr int64_t kVisionMaxPixels = 20'000'000;

// Cut-out or erase of `input` into `output` (format by its extension),
// with the work files in `work`. Erase needs `mask`, an image whose
// pixels of grey 128 or more are to be filled.
Status run_vision_tool(AppState& state, const std::string& kind, const std::filesystem::path& input,
                       const std::filesystem::path& output, const Json& options, const std::filesystem::path& work,
                       const std::optional<std::filesystem::path>& mask);

// The crop of `options`' ratio ("crop": wide, portrait or square) centred
// on the subject that the cut-out model finds.
Status subject_crop(AppState& state, const std::filesystem::path& input, const std::filesystem::path& output,
                    const Json& options, const std::filesystem::path& work);

// The bilinear sample of one channel of an interleaved byte image at a
// fractional position, clamped into the image, rounded half away from zero.
uint8_t sample_plane(const uint8_t* plane, int64_t width, int64_t height, double x, double y, int channel,
                     int channels);

// Background of a cut-out: kept transparent, or filled with 0 or 255.
enum class CutoutBackground { kTransparent, kBlack, kWhite };

// Compose the model's side × side answer into the width × height RGBA
// picture in place: the cut-out mask into the alpha (and the background),
// the erase colours into the pixels whose full-size mask byte is 128 or more.
void compose_cutout(uint8_t* rgba, int64_t width, int64_t height, const uint8_t* mask, int side,
                    CutoutBackground background);
void compose_erase(uint8_t* rgba, int64_t width, int64_t height, const uint8_t* full_mask, const uint8_t* rgb,
                   int side);

}  // namespace tovi
