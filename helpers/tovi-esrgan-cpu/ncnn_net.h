// The upscaler's own reader of ncnn networks (a `.param` structure text and
// a `.bin` weight file) and the CPU kernels of the layers that the
// super-resolution networks use. tovi-esrgan-cpu loads one network and runs
// it once per tile; the benchmark runs the same code on synthetic networks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace tovi::esrgan {

// A planar float image: `c` planes of `h` rows of `w` values.
struct Mat {
  int w = 0;
  int h = 0;
  int c = 0;
  std::vector<float> data;

  Mat() = default;
  Mat(int width, int height, int channels)
      : w(width), h(height), c(channels), data(size_t(width) * size_t(height) * size_t(channels)) {}
  size_t plane() const { return size_t(w) * size_t(h); }
  float* channel(int q) { return data.data() + plane() * size_t(q); }
  const float* channel(int q) const { return data.data() + plane() * size_t(q); }
};

enum class LayerKind {
  kInput,
  kConvolution,
  kReLU,
  kPReLU,
  kSplit,
  kConcat,
  kBinaryOp,
  kEltwise,
  kInterp,
  kPixelShuffle
};

// One layer line with its parameters already read and checked, and, once
// the weights are loaded, its weights.
struct Layer {
  LayerKind kind = LayerKind::kInput;
  std::vector<int> bottoms;  // blob indexes
  std::vector<int> tops;

  int num_output = 0;  // Convolution
  int kernel_w = 1, kernel_h = 1, dilation_w = 1, dilation_h = 1, stride_w = 1, stride_h = 1;
  int pad_left = 0, pad_right = 0, pad_top = 0, pad_bottom = 0;
  bool bias_term = false;
  int weight_data_size = 0;
  int activation = 0;  // 0 none, 1 ReLU, 2 leaky ReLU
  float slope = 0.f;   // ReLU, leaky activation
  int num_slope = 0;   // PReLU
  int op = 0;          // BinaryOp, Eltwise
  bool with_scalar = false;
  float scalar = 0.f;
  std::vector<float> coeffs;                    // Eltwise sum
  float height_scale = 1.f, width_scale = 1.f;  // Interp
  int output_height = 0, output_width = 0;
  int upscale_factor = 1;  // PixelShuffle

  std::vector<float> weights;  // Convolution weights, PReLU slopes
  std::vector<float> bias;
};

struct Net {
  std::vector<Layer> layers;
  std::vector<std::string> blob_names;
  std::vector<int> producer;  // layer index of each blob
};

// The structure text. Any fault in it, or a layer type other than the ten
// kernels here, fails with "NCNN rejected the parameter file".
Result<Net> parse_param(std::string_view text);

// The weights, read in layer order from `file`; bytes after the last layer's
// weights are ignored. A short file or a storage kind other than float32 and
// float16 fails with "NCNN rejected the original weights".
Status load_weights(Net& net, std::FILE* file);

// The blob `output` computed from `input` fed as blob `input_name`, running
// each layer's kernel on up to `threads` threads. Fails with "model has no
// expected data input" when the network has no such blob, else with "CPU
// neural inference failed" when the output cannot be computed.
Result<Mat> run_net(const Net& net, std::string_view input_name, Mat input, std::string_view output_name, int threads);

}  // namespace tovi::esrgan
