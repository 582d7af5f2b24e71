/*
 * Resizes a plane in two passes: each source row is first stretched to the output width into an
 * intermediate buffer, then the columns of that buffer are blended to the output height. Both
 * passes take their source indexes and weights from tables built once per axis, so the cubic is
 * not evaluated again for every pixel.
 */
#include "helpers/tovi-esrgan-cpu/resize_bicubic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

namespace tovi::esrgan {
namespace {

// The four taps of one output position along an axis: the first source
// index (before clamping) and the weights of indexes first .. first + 3.
struct Taps {
  int first = 0;
  std::array<float, 4> weight{};
};

std::vector<Taps> axis_taps(int in, int out) {
  constexpr float a = -0.75f;
  const double step = double(in) / double(out);
  std::vector<Taps> taps(static_cast<size_t>(out));
  for (int d = 0; d < out; ++d) {
    // Enlarging 2 to 4, output 0 lands at 0.5 * 0.5 - 0.5 = -0.25, so base is -1, t is 0.75 and
    // first is -2; the caller clamps such indexes.
    const float position = float((d + 0.5) * step - 0.5);
    const float base = std::floor(position);
    const float t = position - base;
    const float t0 = t + 1.f, t1 = t, t2 = 1.f - t;
    Taps& tap = taps[size_t(d)];
    tap.first = int(base) - 1;
    tap.weight[0] = ((a * t0 - 5.f * a) * t0 + 8.f * a) * t0 - 4.f * a;
    tap.weight[1] = ((a + 2.f) * t1 - (a + 3.f)) * t1 * t1 + 1.f;
    tap.weight[2] = ((a + 2.f) * t2 - (a + 3.f)) * t2 * t2 + 1.f;
    // Taking the remainder keeps the sum at one, so flat areas keep their value.
    tap.weight[3] = 1.f - tap.weight[0] - tap.weight[1] - tap.weight[2];
  }
  return taps;
}

}  // namespace

Plane resize_bicubic(const Plane& source, int out_w, int out_h) {
  Plane out{out_w, out_h, {}};
  std::vector<float> rows;  // source rows resized horizontally
  try {
    rows.resize(size_t(out_w) * size_t(source.h));
    out.data.resize(size_t(out_w) * size_t(out_h));
  } catch (const std::bad_alloc&) {
    return Plane{};
  }
  const std::vector<Taps> xs = axis_taps(source.w, out_w);
  const std::vector<Taps> ys = axis_taps(source.h, out_h);
  // std::clamp needs low <= high, so the source must be at least one pixel on each side.
  const auto clamp_x = [&](int x) { return std::clamp(x, 0, source.w - 1); };
  const auto clamp_y = [&](int y) { return std::clamp(y, 0, source.h - 1); };
  for (int y = 0; y < source.h; ++y) {
    const float* src = source.data.data() + size_t(y) * source.w;
    float* dst = rows.data() + size_t(y) * out_w;
    for (int x = 0; x < out_w; ++x) {
      const Taps& tap = xs[size_t(x)];
      float sum = 0.f;
      for (int k = 0; k < 4; ++k) sum += tap.weight[size_t(k)] * src[clamp_x(tap.first + k)];
      dst[x] = sum;
    }
  }
  for (int y = 0; y < out_h; ++y) {
    const Taps& tap = ys[size_t(y)];
    float* dst = out.data.data() + size_t(y) * out_w;
    for (int x = 0; x < out_w; ++x) {
      float sum = 0.f;
      // The buffer has source.h rows of out_w values, hence this stride.
      for (int k = 0; k < 4; ++k) sum += tap.weight[size_t(k)] * rows[size_t(clamp_y(tap.first + k)) * out_w + x];
      dst[x] = sum;
    }
  }
  return out;
}

}  // namespace tovi::esrgan
