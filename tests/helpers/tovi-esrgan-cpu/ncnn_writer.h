// Tiny ncnn networks for the upscaler tests: a builder that writes the
// `.param` text and the `.bin` weights as the format lays them out, and a
// plain reference of each layer, computed in double precision on planar
// images, to check the program's output against.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace tovi::test::ncnn {

// The bytes of IEEE half `value`; the tests use only values that a half
// holds exactly (normal numbers with at most 10 mantissa bits).
inline uint16_t to_half(float value) {
  if (value == 0.f) return 0;
  uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000;
  const int exponent = int((bits >> 23) & 0xff) - 127 + 15;
  return uint16_t(sign | uint32_t(exponent) << 10 | ((bits >> 13) & 0x3ff));
}

struct Model {
  std::vector<std::string> lines;
  int blobs = 0;
  std::string weights;

  void layer(const std::string& type, const std::string& name, const std::vector<std::string>& bottoms,
             const std::vector<std::string>& tops, const std::string& params = "") {
    std::string line = type + " " + name + " " + std::to_string(bottoms.size()) + " " + std::to_string(tops.size());
    for (const auto& b : bottoms) line += " " + b;
    for (const auto& t : tops) line += " " + t;
    if (!params.empty()) line += " " + params;
    lines.push_back(line);
    blobs += int(tops.size());
  }
  void raw(const std::vector<float>& values) {
    weights.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  }
  void tag(uint32_t value) { weights.append(reinterpret_cast<const char*>(&value), 4); }
  void halves(const std::vector<float>& values) {
    tag(0x01306B47);
    for (float v : values) {
      const uint16_t h = to_half(v);
      weights.append(reinterpret_cast<const char*>(&h), 2);
    }
    if (values.size() % 2) weights.append(2, '\0');
  }
  std::string param_text() const {
    std::string text = "7767517\n" + std::to_string(lines.size()) + " " + std::to_string(blobs) + "\n";
    for (const auto& l : lines) text += l + "\n";
    return text;
  }
  // Writes <folder>/<stem>.param and .bin (the weights padded to 1,024
  // bytes, the least a model file of the toolbox may hold); answers the paths.
  std::pair<std::filesystem::path, std::filesystem::path> write(const std::filesystem::path& folder,
                                                                const std::string& stem) const {
    const auto param = folder / (stem + ".param");
    const auto bin = folder / (stem + ".bin");
    write_file(param, param_text());
    std::string padded = weights;
    if (padded.size() < 1024) padded.resize(1024, '\0');
    write_file(bin, padded);
    return {param, bin};
  }
};

// Input → Interp nearest ×r → output: every output pixel copies its input
// pixel.
inline Model nearest_network(int r) {
  Model m;
  m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
  m.layer("Interp", "up", {"data"}, {"output"}, "0=1 1=" + std::to_string(r) + ".0 2=" + std::to_string(r) + ".0");
  return m;
}

// A planar image in double precision.
struct Image {
  int w = 0, h = 0, c = 0;
  std::vector<double> v;
  Image(int width, int height, int channels) : w(width), h(height), c(channels), v(size_t(width * height * channels)) {}
  double& at(int q, int y, int x) { return v[(size_t(q) * h + y) * w + x]; }
  double at(int q, int y, int x) const { return v[(size_t(q) * h + y) * w + x]; }
};

// Convolution with zero padding `pad`, stride 1; weights [out][in][k][k].
inline Image conv(const Image& in, int outc, int k, int pad, const std::vector<float>& w, const std::vector<float>& b) {
  Image out(in.w + 2 * pad - k + 1, in.h + 2 * pad - k + 1, outc);
  for (int o = 0; o < outc; ++o)
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x) {
        double sum = b.empty() ? 0.0 : b[size_t(o)];
        for (int i = 0; i < in.c; ++i)
          for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx) {
              const int sy = y + ky - pad, sx = x + kx - pad;
              if (sy < 0 || sx < 0 || sy >= in.h || sx >= in.w) continue;
              sum += double(w[((size_t(o) * in.c + i) * k + ky) * k + kx]) * in.at(i, sy, sx);
            }
        out.at(o, y, x) = sum;
      }
  return out;
}

inline Image leaky(Image in, const std::vector<float>& slopes) {
  for (int q = 0; q < in.c; ++q)
    for (int y = 0; y < in.h; ++y)
      for (int x = 0; x < in.w; ++x) {
        double& v = in.at(q, y, x);
        if (v < 0) v *= slopes.size() == 1 ? slopes[0] : slopes[size_t(q)];
      }
  return in;
}

inline Image nearest(const Image& in, int r) {
  Image out(in.w * r, in.h * r, in.c);
  for (int q = 0; q < in.c; ++q)
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x) out.at(q, y, x) = in.at(q, y / r, x / r);
  return out;
}

// Output channel p at sub-pixel (dx, dy) of each r × r block comes from
// input channel p·r² + dy·r + dx.
inline Image shuffle(const Image& in, int r) {
  Image out(in.w * r, in.h * r, in.c / (r * r));
  for (int p = 0; p < out.c; ++p)
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x) out.at(p, y, x) = in.at(p * r * r + (y % r) * r + (x % r), y / r, x / r);
  return out;
}

inline Image concat(const Image& a, const Image& b) {
  Image out(a.w, a.h, a.c + b.c);
  std::copy(a.v.begin(), a.v.end(), out.v.begin());
  std::copy(b.v.begin(), b.v.end(), out.v.begin() + std::ptrdiff_t(a.v.size()));
  return out;
}

// The network's input: RGB bytes scaled to 0..1, reflected 10 pixels
// beyond every edge (without repeating the edge pixel).
inline Image padded_input(const std::string& rgb, int w, int h, int channels) {
  const auto reflect = [](int k, int n) {
    if (n == 1) return 0;
    const int p = 2 * n - 2;
    int r = ((k % p) + p) % p;
    return r < n ? r : p - r;
  };
  Image out(w + 20, h + 20, 3);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int q = 0; q < 3; ++q)
        out.at(q, y, x) =
            double(uint8_t(rgb[(size_t(reflect(y - 10, h)) * w + reflect(x - 10, w)) * channels + q])) / 255.0;
  return out;
}

// The centre of a network output for an image of w × h at `scale`, as the
// RGB bytes the program writes.
inline std::vector<int> centre_bytes(const Image& out, int w, int h, int scale) {
  std::vector<int> bytes;
  for (int y = 0; y < h * scale; ++y)
    for (int x = 0; x < w * scale; ++x)
      for (int q = 0; q < 3; ++q) {
        const double v = std::floor(255.0 * out.at(q, y + 10 * scale, x + 10 * scale) + 0.5);
        bytes.push_back(int(std::clamp(v, 0.0, 255.0)));
      }
  return bytes;
}

}  // namespace tovi::test::ncnn
