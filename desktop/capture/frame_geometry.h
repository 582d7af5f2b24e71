// The arithmetic of a recording's frames: the size the encoder is given,
// the size limits of a recorded target, the frame clock (which output frame
// a moment belongs to, and the last one the limit allows), and the
// letterbox that fits a captured image of another size into the encoder's
// frame. The video session calls these for every tick; the encoder takes
// the frames they make.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "shared/error.h"

namespace tovi {

// One frame of RGBA pixels (4 bytes a pixel, rows top to bottom, no
// padding), shared by reference count: the capture loop keeps the latest
// frame to send it again while the encoder's writer holds it, and neither
// copies the pixels.
struct FramePixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<const std::vector<uint8_t>> rgba;
};

// A recorded target is 1 to 7,680 pixels a side and at most 8,294,400
// pixels in all; else "录屏目标尺寸无效或超过4K像素上限".
Status check_recording_size(uint32_t width, uint32_t height);

// The encoder's frame size: each side rounded up to an even number, which
// 4:2:0 video needs (1921 × 1080 is encoded as 1922 × 1080).
std::pair<uint32_t, uint32_t> encoder_frame_size(uint32_t width, uint32_t height);

// The highest output index the limit allows: ceil(limit × fps) − 1, so
// that a limit of L seconds gives exactly L × fps frames.
uint64_t max_index(std::chrono::nanoseconds limit, uint32_t fps);

// The output frame shown at `since_zero` after time zero,
// floor(since_zero × fps), never above `max_index` (0 before time zero).
uint64_t frame_index_at(std::chrono::nanoseconds since_zero, uint32_t fps, uint64_t max_index);

// Fits `image` into a width × height frame: the same size is passed on
// unchanged; another size is scaled bilinearly by the smaller of the two
// ratios and centred on opaque black. A buffer smaller than the image's
// size says gives "录屏像素尺寸无效".
Result<FramePixels> letterbox_frame(const FramePixels& image, uint32_t width, uint32_t height);

}  // namespace tovi
