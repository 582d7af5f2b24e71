#include "desktop/capture/frame_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

namespace tovi {

namespace {

constexpr uint32_t kMaxRecordingSide = 7680;
constexpr uint64_t kMaxRecordingPixels = 8'294'400;

// The taps of a triangle filter from `from` samples onto `to` samples: for
// output sample i, the source samples first[i] .. first[i] + count[i] - 1
// with their weights (summing to 1). Shrinking widens the triangle by the
// ratio, so every source sample counts (an area average rather than a
// sparse sampling that would alias text).
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<size_t> offset;  // into weights
  std::vector<float> weights;
};

Taps triangle_taps(uint32_t from, uint32_t to) {
  Taps taps;
  taps.first.resize(to);
  taps.count.resize(to);
  taps.offset.resize(to);
  const double ratio = static_cast<double>(from) / to;
  const double scale = std::max(ratio, 1.0);
  for (uint32_t i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto left = static_cast<int64_t>(std::floor(centre - scale));
    const auto right = static_cast<int64_t>(std::ceil(centre + scale));
    int64_t begin = std::clamp<int64_t>(left, 0, from - 1);
    int64_t end = std::clamp<int64_t>(right, begin + 1, from);
    taps.offset[i] = taps.weights.size();
    double sum = 0;
    int64_t kept_begin = end;
    int64_t kept_end = begin;
    for (int64_t j = begin; j < end; ++j) {
      const double w = std::max(0.0, 1.0 - std::fabs((j + 0.5 - centre) / scale));
      if (w <= 0) continue;  // the window's rims weigh nothing: not worth a pass over a row
      if (kept_begin == end) kept_begin = j;
      kept_end = j + 1;
    }
    if (kept_begin < kept_end) {
      begin = kept_begin;
      end = kept_end;
    }
    for (int64_t j = begin; j < end; ++j) {
      const double w = std::max(0.0, 1.0 - std::fabs((j + 0.5 - centre) / scale));
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {
      // Cannot happen with a window that reaches the centre; kept so that a
      // rounding accident still gives the nearest pixel, never a division by 0.
      std::fill(taps.weights.begin() + static_cast<std::ptrdiff_t>(taps.offset[i]), taps.weights.end(), 0.0f);
      taps.weights[taps.offset[i]] = 1.0f;
      sum = 1;
    }
    for (size_t k = taps.offset[i]; k < taps.weights.size(); ++k)
      taps.weights[k] = static_cast<float>(taps.weights[k] / sum);
    taps.first[i] = static_cast<uint32_t>(begin);
    taps.count[i] = static_cast<uint32_t>(end - begin);
  }
  return taps;
}

uint8_t to_byte(float value) { return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// One RGBA pixel drawn over opaque black.
void put_over_black(uint8_t* out, float r, float g, float b, float a) {
  const float alpha = std::clamp(a, 0.0f, 255.0f) / 255.0f;
  out[0] = to_byte(r * alpha);
  out[1] = to_byte(g * alpha);
  out[2] = to_byte(b * alpha);
  out[3] = 255;
}

// Scales the w × h image to u × v and draws it at (x0, y0) of the W-wide
// canvas: each output row is the weighted sum of its source rows, then
// filtered across, so only one row of intermediate values is ever held.
void draw_scaled(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* canvas, uint32_t canvas_width, uint32_t u,
                 uint32_t v, uint32_t x0, uint32_t y0) {
  const Taps across = triangle_taps(w, u);
  const Taps down = triangle_taps(h, v);
  std::vector<float> row(static_cast<size_t>(w) * 4);
  for (uint32_t y = 0; y < v; ++y) {
    std::fill(row.begin(), row.end(), 0.0f);
    for (uint32_t k = 0; k < down.count[y]; ++k) {
      const float weight = down.weights[down.offset[y] + k];
      const uint8_t* line = src + static_cast<size_t>(down.first[y] + k) * w * 4;
      for (size_t i = 0; i < row.size(); ++i) row[i] += weight * line[i];
    }
    uint8_t* out = canvas + (static_cast<size_t>(y0 + y) * canvas_width + x0) * 4;
    for (uint32_t x = 0; x < u; ++x, out += 4) {
      float px[4] = {0, 0, 0, 0};
      for (uint32_t k = 0; k < across.count[x]; ++k) {
        const float weight = across.weights[across.offset[x] + k];
        const float* in = &row[static_cast<size_t>(across.first[x] + k) * 4];
        for (int c = 0; c < 4; ++c) px[c] += weight * in[c];
      }
      put_over_black(out, px[0], px[1], px[2], px[3]);
    }
  }
}

// The image at its own size (a scale of 1) drawn at (x0, y0): rows are
// copied whole (an odd-sized window takes this road on every frame), and
// only pixels that are not opaque are blended afterwards.
void draw_unscaled(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* canvas, uint32_t canvas_width, uint32_t x0,
                   uint32_t y0) {
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* in = src + static_cast<size_t>(y) * w * 4;
    uint8_t* out = canvas + (static_cast<size_t>(y0 + y) * canvas_width + x0) * 4;
    std::memcpy(out, in, static_cast<size_t>(w) * 4);
    for (uint32_t x = 0; x < w; ++x)
      if (out[x * 4 + 3] != 255) put_over_black(out + x * 4, in[x * 4], in[x * 4 + 1], in[x * 4 + 2], in[x * 4 + 3]);
  }
}

// Opaque black everywhere on the canvas outside the u × v image at (x0, y0).
void fill_bars(uint8_t* canvas, uint32_t width, uint32_t height, uint32_t x0, uint32_t y0, uint32_t u, uint32_t v) {
  const auto paint = [&](uint32_t y, uint32_t from, uint32_t to) {
    uint8_t* p = canvas + (static_cast<size_t>(y) * width + from) * 4;
    for (uint32_t x = from; x < to; ++x, p += 4) p[3] = 255;  // the canvas starts zeroed
  };
  for (uint32_t y = 0; y < height; ++y) {
    if (y < y0 || y >= y0 + v) {
      paint(y, 0, width);
      continue;
    }
    paint(y, 0, x0);
    paint(y, x0 + u, width);
  }
}

// The bytes a width × height RGBA buffer holds, or none when it cannot be
// counted in memory at all.
std::optional<size_t> rgba_bytes(uint32_t width, uint32_t height) {
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (pixels > std::numeric_limits<size_t>::max() / 4) return std::nullopt;
  return static_cast<size_t>(pixels * 4);
}

}  // namespace

Status check_recording_size(uint32_t width, uint32_t height) {
  if (width < 1 || height < 1 || width > kMaxRecordingSide || height > kMaxRecordingSide ||
      static_cast<uint64_t>(width) * height > kMaxRecordingPixels)
    return UserError("录屏目标尺寸无效或超过4K像素上限");
  return {};
}

std::pair<uint32_t, uint32_t> encoder_frame_size(uint32_t width, uint32_t height) {
  const auto even_up = [](uint32_t side) {
    return static_cast<uint32_t>((static_cast<uint64_t>(side) + 1) & ~uint64_t{1});
  };
  return {even_up(width), even_up(height)};
}

uint64_t max_index(std::chrono::nanoseconds limit, uint32_t fps) {
  const double seconds = std::chrono::duration<double>(limit).count();
  const double last = std::ceil(seconds * fps) - 1;
  if (!(last > 0)) return 0;
  if (last >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(last);
}

uint64_t frame_index_at(std::chrono::nanoseconds since_zero, uint32_t fps, uint64_t max_index) {
  if (since_zero.count() <= 0) return 0;
  // Whole nanoseconds times the rate: exact, where seconds in a double
  // would put a tick that lands on a frame boundary one frame early.
  const unsigned __int128 index = static_cast<unsigned __int128>(since_zero.count()) * fps / 1'000'000'000u;
  return index > max_index ? max_index : static_cast<uint64_t>(index);
}

Result<FramePixels> letterbox_frame(const FramePixels& image, uint32_t width, uint32_t height) {
  const auto have = image.rgba ? image.rgba->size() : 0;
  const auto need = rgba_bytes(image.width, image.height);
  // Checked at the same size too: the encoder writes width × height × 4
  // bytes of whatever it is given.
  if (image.width == 0 || image.height == 0 || !need || have < *need) return UserError("录屏像素尺寸无效");
  if (image.width == width && image.height == height) return image;
  const auto canvas_bytes = rgba_bytes(width, height);
  if (width == 0 || height == 0 || !canvas_bytes) return UserError("录屏像素尺寸无效");

  const double s = std::min(static_cast<double>(height) / image.height, static_cast<double>(width) / image.width);
  const auto u = static_cast<uint32_t>(std::clamp<double>(std::floor(image.width * s), 1, width));
  const auto v = static_cast<uint32_t>(std::clamp<double>(std::floor(image.height * s), 1, height));
  const uint32_t x0 = (width - u) / 2;
  const uint32_t y0 = (height - v) / 2;

  auto canvas = std::make_shared<std::vector<uint8_t>>(*canvas_bytes, uint8_t{0});
  fill_bars(canvas->data(), width, height, x0, y0, u, v);
  const uint8_t* src = image.rgba->data();
  if (u == image.width && v == image.height)
    draw_unscaled(src, u, v, canvas->data(), width, x0, y0);
  else
    draw_scaled(src, image.width, image.height, canvas->data(), width, u, v, x0, y0);
  return FramePixels{width, height, std::move(canvas)};
}

}  // namespace tovi
