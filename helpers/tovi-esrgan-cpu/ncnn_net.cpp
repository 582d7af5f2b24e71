/*
 * Reads a neural network from ncnn structure text, fills in its weights from a binary file and
 * computes one named output blob from one fed input blob on the CPU. Parsing turns text lines into
 * layers that refer to blobs by index and refuses what the kernels cannot run, so the kernels
 * repeat few of those checks. Weights come next, in the same layer order, because the file does
 * not say which layer a run of bytes belongs to. A run walks back from the output to find the
 * layers it needs, then executes them in file order, passing shared read-only blobs between them.
 * The network is const during a run, so what changes there is local to the call.
 */
#include "helpers/tovi-esrgan-cpu/ncnn_net.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

namespace tovi::esrgan {
namespace {

constexpr const char* kParamRejected = "NCNN rejected the parameter file";
constexpr const char* kWeightsRejected = "NCNN rejected the original weights";
constexpr const char* kInferenceFailed = "CPU neural inference failed";

constexpr int kParamMagic = 7767517;
// Keys at or below this mark an array value: its id is -key - kArrayKeyBase.
constexpr int kArrayKeyBase = 23300;
// Ids run from 0 to 31, for scalar and array keys alike.
constexpr int kMaxParamId = 32;
// The four-byte tags in front of a tensor stored with a storage kind.
constexpr uint32_t kFloat16Tag = 0x01306B47;
constexpr uint32_t kFloat32Tag = 0x0002C056;
// The largest kernel side, dilation, stride, padding and sub-pixel factor a
// layer may name: far above what the networks use, and low enough that the
// kernels' arithmetic on them cannot overflow.
constexpr int kMaxShapeParam = 4096;
// The largest side and the most values of any blob computed on the way: the
// biggest network's widest blob for the biggest tile holds about 78 million.
constexpr int64_t kMaxBlobSide = 65536;
// This is 268,435,456 values, or 1 GiB as 32-bit floats.
constexpr int64_t kMaxBlobValues = int64_t(1) << 28;
// The most values all live blobs may hold together: the biggest network
// keeps about three of its widest blobs alive at once.
constexpr size_t kMaxLiveValues = size_t(1) << 30;

// The returned words are views into the line, so the text must outlive them. A carriage return
// counts as a separator, so text with CRLF line ends splits into the same words.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

template <class T>
std::optional<T> read_number(std::string_view text) {
  // The whole word has to be the number: "12x", an empty word, a leading plus sign and a value out
  // of range for T all give none.
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool looks_float(std::string_view text) { return text.find_first_of(".eE") != std::string_view::npos; }

// The key=value parameters of one layer line. A getter that meets a value
// of the wrong form marks the whole line bad instead of failing at once,
// so that each layer reads its parameters in a straight line.
struct ParamDict {
  // Keys and items are views into the structure text. A key repeated on one line keeps its last
  // value.
  std::map<int, std::string_view> scalars;
  std::map<int, std::vector<std::string_view>> arrays;
  // Once set it stays set. parse_param looks at it after configure_layer has asked for its values,
  // so a bad value under an id that the layer does not read goes unnoticed.
  bool bad = false;

  // A missing key is normal and gives the fallback. A value written as a float, such as 1.0, or
  // not a number at all also gives the fallback, but marks the line bad.
  int get_int(int id, int fallback) {
    const auto it = scalars.find(id);
    if (it == scalars.end()) return fallback;
    const auto value = looks_float(it->second) ? std::nullopt : read_number<int>(it->second);
    if (!value) bad = true;
    return value.value_or(fallback);
  }
  float get_float(int id, float fallback) {
    const auto it = scalars.find(id);
    if (it == scalars.end()) return fallback;
    const auto value = read_number<float>(it->second);
    if (!value) bad = true;
    return value.value_or(fallback);
  }
  std::vector<float> get_floats(int id) {
    std::vector<float> values;
    const auto it = arrays.find(id);
    if (it == arrays.end()) return values;
    for (std::string_view item : it->second) {
      const auto value = read_number<float>(item);
      if (!value) bad = true;
      // A bad item still takes a place as zero, so the list keeps its length while the bad flag
      // carries the failure.
      values.push_back(value.value_or(0.f));
    }
    return values;
  }
};

// Files one key=value word under its id. For example, -23310=2,0.1,0.5 has id 23310 - 23300 = 10,
// and its leading 2 announces the two items that follow. Returns false on a malformed word, which
// makes the whole text fail.
bool read_param_word(std::string_view word, ParamDict& dict) {
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos) return false;
  const auto key = read_number<int>(word.substr(0, eq));
  if (!key) return false;
  const std::string_view value = word.substr(eq + 1);
  if (*key <= -kArrayKeyBase) {
    const int id = -*key - kArrayKeyBase;
    if (id >= kMaxParamId) return false;
    std::vector<std::string_view> items;
    size_t start = 0;
    while (true) {
      const size_t comma = value.find(',', start);
      // Empty items are kept, so a trailing comma adds one and the count check below then fails.
      items.push_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    const auto count = read_number<int>(items.front());
    // The first item has to equal the number of items after it. A lone 0 is a valid empty array,
    // while an empty value fails because its first item is no number.
    if (!count || *count < 0 || size_t(*count) != items.size() - 1) return false;
    items.erase(items.begin());
    dict.arrays[id] = std::move(items);
    return true;
  }
  // Negative keys above the array base belong to neither form and are refused here.
  if (*key < 0 || *key >= kMaxParamId || value.empty()) return false;
  dict.scalars[*key] = value;
  return true;
}

std::optional<LayerKind> layer_kind(std::string_view type) {
  // The views used as keys point at string literals, which live as long as the program, so the
  // static map can hold them.
  static const std::unordered_map<std::string_view, LayerKind> kinds = {
      {"Input", LayerKind::kInput},       {"Convolution", LayerKind::kConvolution},
      {"ReLU", LayerKind::kReLU},         {"PReLU", LayerKind::kPReLU},
      {"Split", LayerKind::kSplit},       {"Concat", LayerKind::kConcat},
      {"BinaryOp", LayerKind::kBinaryOp}, {"Eltwise", LayerKind::kEltwise},
      {"Interp", LayerKind::kInterp},     {"PixelShuffle", LayerKind::kPixelShuffle},
  };
  const auto it = kinds.find(type);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

// Reads the parameters of `layer` and checks them and its blob counts
// against what the kernels below can run.
bool configure_layer(Layer& layer, ParamDict& pd) {
  // The fields are filled even when the result is false; the caller then throws the layer away.
  // Ids that a kind does not read are ignored, so an unknown option does not stop the parse.
  const size_t bottoms = layer.bottoms.size();
  const size_t tops = layer.tops.size();
  switch (layer.kind) {
    case LayerKind::kInput:
      return bottoms == 0 && tops == 1;
    case LayerKind::kConvolution: {
      layer.num_output = pd.get_int(0, 0);
      layer.kernel_w = pd.get_int(1, 0);
      // The order of reads matters from here on: a missing height falls back to the width just
      // read, and likewise for dilation and stride. Right padding falls back to the left and
      // bottom padding to the top, so a single key 4=1 pads all four sides by one.
      layer.kernel_h = pd.get_int(11, layer.kernel_w);
      layer.dilation_w = pd.get_int(2, 1);
      layer.dilation_h = pd.get_int(12, layer.dilation_w);
      layer.stride_w = pd.get_int(3, 1);
      layer.stride_h = pd.get_int(13, layer.stride_w);
      layer.pad_left = pd.get_int(4, 0);
      layer.pad_top = pd.get_int(14, layer.pad_left);
      layer.pad_right = pd.get_int(15, layer.pad_left);
      layer.pad_bottom = pd.get_int(16, layer.pad_top);
      const float pad_value = pd.get_float(18, 0.f);
      layer.bias_term = pd.get_int(5, 0) != 0;
      layer.weight_data_size = pd.get_int(6, 0);
      // Read just to be refused when it is not zero, as are the padding value and the dynamic
      // weight flag: the kernel pads with zeros and takes its weights from the layer.
      const int int8_scales = pd.get_int(8, 0);
      layer.activation = pd.get_int(9, 0);
      const std::vector<float> activation_params = pd.get_floats(10);
      const int dynamic_weight = pd.get_int(19, 0);
      // The leaky activation has no default slope, so a line that asks for it without giving one
      // is refused.
      if (layer.activation == 2) {
        if (activation_params.empty()) return false;
        layer.slope = activation_params.front();
      }
      // The number of weights that one input channel needs. With 64 outputs and a 3 × 3 kernel it
      // is 576, so 36864 weights mean 64 input channels. In the condition below the range checks
      // stand before the modulo, so the divisor is at least one when the modulo is reached.
      const int64_t per_input = int64_t(layer.num_output) * layer.kernel_w * layer.kernel_h;
      const auto in_range = [](int v, int low) { return v >= low && v <= kMaxShapeParam; };
      return bottoms == 1 && tops == 1 && layer.num_output > 0 && in_range(layer.kernel_w, 1) &&
             in_range(layer.kernel_h, 1) && in_range(layer.dilation_w, 1) && in_range(layer.dilation_h, 1) &&
             in_range(layer.stride_w, 1) && in_range(layer.stride_h, 1) && in_range(layer.pad_left, 0) &&
             in_range(layer.pad_top, 0) && in_range(layer.pad_right, 0) && in_range(layer.pad_bottom, 0) &&
             pad_value == 0.f && int8_scales == 0 && dynamic_weight == 0 && layer.activation >= 0 &&
             layer.activation <= 2 && layer.weight_data_size > 0 && layer.weight_data_size % per_input == 0;
    }
    case LayerKind::kReLU:
      layer.slope = pd.get_float(0, 0.f);
      return bottoms == 1 && tops == 1;
    case LayerKind::kPReLU:
      // Either one slope for the whole blob or one for each channel. The channel count is not
      // known until a blob arrives, so forward_layer checks the match.
      layer.num_slope = pd.get_int(0, 0);
      return bottoms == 1 && tops == 1 && layer.num_slope > 0;
    case LayerKind::kSplit:
      return bottoms == 1 && tops >= 1;
    case LayerKind::kConcat: {
      // Both accepted values name the channel axis of a three-dimensional blob, the first from the
      // front and the second from the back. forward_layer joins along channels and no other axis.
      const int axis = pd.get_int(0, 0);
      return bottoms >= 1 && tops == 1 && (axis == 0 || axis == -3);
    }
    case LayerKind::kBinaryOp:
      layer.op = pd.get_int(0, 0);
      layer.with_scalar = pd.get_int(1, 0) != 0;
      layer.scalar = pd.get_float(2, 0.f);
      // With a scalar the second operand comes from the line, so there is one input blob instead
      // of two. The range of op has to stay in step with the switch in binary, whose default case
      // stands for 8.
      return bottoms == (layer.with_scalar ? 1u : 2u) && tops == 1 && layer.op >= 0 && layer.op <= 8;
    case LayerKind::kEltwise:
      layer.op = pd.get_int(0, 0);
      layer.coeffs = pd.get_floats(1);
      // Coefficients are all or nothing: none, or one for each input blob. forward_layer indexes
      // them by blob without checking again.
      return bottoms >= 1 && tops == 1 && layer.op >= 0 && layer.op <= 2 &&
             (layer.coeffs.empty() || layer.coeffs.size() == bottoms);
    case LayerKind::kInterp: {
      const int resize_type = pd.get_int(0, 0);
      layer.height_scale = pd.get_float(1, 1.f);
      layer.width_scale = pd.get_float(2, 1.f);
      layer.output_height = pd.get_int(3, 0);
      layer.output_width = pd.get_int(4, 0);
      const int dynamic_size = pd.get_int(5, 0);
      // The target is either a fixed size or a pair of scales. Giving just one of the two sides
      // satisfies neither test, so it is refused, and a full fixed size wins over any scales.
      // interp_nearest relies on this when it looks at the width alone.
      const bool sized = layer.output_height > 0 && layer.output_width > 0 && layer.output_height <= kMaxBlobSide &&
                         layer.output_width <= kMaxBlobSide;
      const bool scaled = layer.output_height == 0 && layer.output_width == 0 && layer.height_scale > 0.f &&
                          layer.width_scale > 0.f && layer.height_scale <= float(kMaxShapeParam) &&
                          layer.width_scale <= float(kMaxShapeParam);
      return bottoms == 1 && tops == 1 && resize_type == 1 && dynamic_size == 0 && (sized || scaled);
    }
    case LayerKind::kPixelShuffle: {
      layer.upscale_factor = pd.get_int(0, 1);
      const int mode = pd.get_int(1, 0);
      return bottoms == 1 && tops == 1 && layer.upscale_factor >= 1 && layer.upscale_factor <= kMaxShapeParam &&
             mode == 0;
    }
  }
  return false;
}

// IEEE half precision to single precision, subnormals included.
float half_to_float(uint16_t half) {
  // The sign moves from bit 15 to bit 31.
  const uint32_t sign = uint32_t(half & 0x8000) << 16;
  const uint32_t exponent = (half >> 10) & 0x1f;
  uint32_t mantissa = half & 0x3ff;
  uint32_t bits = 0;
  if (exponent == 0x1f) {
    // An all-ones exponent stays all ones, so infinities remain infinite and a NaN keeps its
    // mantissa bits.
    bits = sign | 0x7f800000 | (mantissa << 13);
  } else if (exponent != 0) {
    // The exponent bias goes from 15 to 127, hence 112. For example, 0x3C00 has exponent 15, which
    // becomes 127, and the result is 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa != 0) {
    // A subnormal half has no implicit leading one, but its value fits a normal float. The
    // mantissa is shifted until that bit appears and the exponent drops with each step. For 0x0001
    // that takes ten shifts, giving exponent 103 and the value 2 to the power -24.
    int shift = 0;
    while ((mantissa & 0x400) == 0) {
      mantissa <<= 1;
      ++shift;
    }
    bits = sign | (uint32_t(113 - shift) << 23) | ((mantissa & 0x3ff) << 13);
  } else {
    // Zero keeps its sign.
    bits = sign;
  }
  return std::bit_cast<float>(bits);
}

bool read_exact(std::FILE* file, void* buffer, size_t bytes) { return std::fread(buffer, 1, bytes, file) == bytes; }

// Whether `bytes` more bytes are left in `file`, asked before a buffer of
// that size is made, so that a count in the structure text cannot ask for
// more memory than the weight file holds.
bool bytes_left(std::FILE* file, size_t bytes) {
  // The read position is put back before a successful return, so the next read goes on where the
  // last one stopped. This needs a seekable file; a failed seek or tell counts as not enough
  // bytes.
  const long at = std::ftell(file);
  if (at < 0 || std::fseek(file, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(file);
  if (end < 0 || std::fseek(file, at, SEEK_SET) != 0) return false;
  return uint64_t(end - at) >= bytes;
}

// Values are copied straight into memory, so the file has to store them in the byte order of the
// host. On a false return the file position and the contents of out are not to be relied on.
bool read_raw(std::FILE* file, size_t count, std::vector<float>& out) {
  if (!bytes_left(file, count * sizeof(float))) return false;
  out.resize(count);
  return read_exact(file, out.data(), count * sizeof(float));
}

// A tensor led by its storage tag: zero or the float32 tag for raw float32,
// the float16 tag for halves padded to four bytes. Quantised storage is not
// something these networks ship, so it is refused.
bool read_tagged(std::FILE* file, size_t count, std::vector<float>& out) {
  uint32_t tag = 0;
  if (!read_exact(file, &tag, sizeof tag)) return false;
  if (tag == 0 || tag == kFloat32Tag) return read_raw(file, count, out);
  if (tag != kFloat16Tag) return false;
  // An odd count is rounded up to a whole pair: 5 halves occupy 6 places, or 12 bytes. The padding
  // half has to be consumed too, or the next tensor would be read two bytes early.
  if (!bytes_left(file, (count + 1) / 2 * 2 * sizeof(uint16_t))) return false;
  std::vector<uint16_t> halves((count + 1) / 2 * 2);
  if (!read_exact(file, halves.data(), halves.size() * sizeof(uint16_t))) return false;
  out.resize(count);
  for (size_t i = 0; i < count; ++i) out[i] = half_to_float(halves[i]);
  return true;
}

// Runs fn(0) .. fn(count - 1) on up to `threads` threads.
template <class F>
void parallel_for(int count, int threads, const F& fn) {
  // There are no more workers than items. A thread count of zero or less means one worker, which
  // runs everything on the calling thread.
  const int workers = std::min(count, std::max(threads, 1));
  if (workers <= 1) {
    for (int i = 0; i < count; ++i) fn(i);
    return;
  }
  // Workers draw the next index from this shared counter, so a fast one takes more items than a
  // slow one. Each index is handed out once, but in no fixed order across threads, so calls of fn
  // must not depend on each other.
  std::atomic<int> next{0};
  const auto work = [&] {
    for (int i = next++; i < count; i = next++) fn(i);
  };
  std::vector<std::thread> pool;
  // Counting starts at one because the calling thread is itself a worker.
  for (int t = 1; t < workers; ++t) pool.emplace_back(work);
  work();
  // The threads hold references to next, work and fn, so they have to end before this function
  // returns.
  for (std::thread& thread : pool) thread.join();
}

// A blob of w × h × c values, none when a side is below one or the blob
// would pass the size bounds.
std::optional<Mat> new_mat(int64_t w, int64_t h, int64_t c) {
  // The sides are bounded before they are multiplied, and the plane before it is multiplied by the
  // channels. Each product therefore stays within 64 bits: the last is at most 2 to the power 56.
  if (w < 1 || h < 1 || c < 1 || w > kMaxBlobSide || h > kMaxBlobSide || c > kMaxBlobValues) return std::nullopt;
  if (w * h > kMaxBlobValues || w * h * c > kMaxBlobValues) return std::nullopt;
  // The vector inside Mat starts out zeroed, which convolution uses as its padding.
  return Mat(int(w), int(h), int(c));
}

float activate(float v, int activation, float slope) {
  if (activation == 0) return v;
  // A zero slope is treated as plain ReLU, so a negative value gives 0 and not the -0 that
  // multiplying would give. A NaN fails the comparison and passes through unchanged.
  if (activation == 1 || slope == 0.f) return v < 0.f ? 0.f : v;
  return v < 0.f ? v * slope : v;
}

// Copies the input into a zero-padded blob, then builds each output channel as a sum of weighted,
// shifted input planes. Gives none when the channel count disagrees with the weights or the kernel
// does not fit the padded input.
std::optional<Mat> convolution(const Layer& layer, const Mat& in, int threads) {
  const int kw = layer.kernel_w, kh = layer.kernel_h;
  // The input channel count is not stored and follows from the weight count. The int product
  // cannot overflow, because configure_layer made sure that it divides weight_data_size, itself a
  // positive int.
  const int num_input = layer.weight_data_size / (layer.num_output * kw * kh);
  if (in.c != num_input) return std::nullopt;
  // Every operand is at most kMaxShapeParam or a blob side, so these
  // cannot overflow; new_mat refuses what would not fit.
  const int64_t extent_w = int64_t(kw - 1) * layer.dilation_w + 1;
  // The extent is the span a dilated kernel covers: size 3 with dilation 2 reaches over 5 values.
  const int64_t extent_h = int64_t(kh - 1) * layer.dilation_h + 1;
  auto padded_mat =
      new_mat(int64_t(in.w) + layer.pad_left + layer.pad_right, int64_t(in.h) + layer.pad_top + layer.pad_bottom, in.c);
  // Besides refusing a kernel that does not fit, this keeps the subtractions below from going
  // negative.
  if (!padded_mat || padded_mat->w < extent_w || padded_mat->h < extent_h) return std::nullopt;
  Mat padded = std::move(*padded_mat);
  const int pw = padded.w, ph = padded.h;
  // An input 64 wide with padding 1 on both sides is 66 wide. A kernel of extent 3 then gives 63 /
  // 1 + 1 = 64 values at stride 1 and 63 / 2 + 1 = 32 at stride 2.
  const int outw = int((pw - extent_w) / layer.stride_w + 1);
  const int outh = int((ph - extent_h) / layer.stride_h + 1);
  auto out_mat = new_mat(outw, outh, layer.num_output);
  if (!out_mat) return std::nullopt;

  // Just the input rows are copied in; the border around them keeps its zeros.
  for (int q = 0; q < in.c; ++q) {
    for (int y = 0; y < in.h; ++y) {
      std::memcpy(padded.channel(q) + size_t(y + layer.pad_top) * pw + layer.pad_left, in.channel(q) + size_t(y) * in.w,
                  sizeof(float) * size_t(in.w));
    }
  }
  Mat out = std::move(*out_mat);
  // The work is split by output channel. A call writes to its own plane and reads shared data that
  // no longer changes, so no lock is needed.
  parallel_for(layer.num_output, threads, [&](int oc) {
    float* dst = out.channel(oc);
    // The sums below add onto the plane, so it has to start at the bias, or at zero without one.
    std::fill(dst, dst + out.plane(), layer.bias_term ? layer.bias[size_t(oc)] : 0.f);
    for (int ic = 0; ic < num_input; ++ic) {
      const float* src = padded.channel(ic);
      // Weights are ordered by output channel, then input channel, then kernel row and column.
      const float* kernel = layer.weights.data() + (size_t(oc) * num_input + ic) * size_t(kw * kh);
      for (int ky = 0; ky < kh; ++ky) {
        for (int kx = 0; kx < kw; ++kx) {
          // One weight is applied to the whole output plane before the next is taken, so the
          // innermost loop runs along rows of memory.
          const float weight = kernel[ky * kw + kx];
          for (int oy = 0; oy < outh; ++oy) {
            const float* row =
                src + size_t(oy * layer.stride_h + ky * layer.dilation_h) * pw + size_t(kx * layer.dilation_w);
            float* o = dst + size_t(oy) * outw;
            // Both branches compute the same sum. With stride 1 the source is read without gaps,
            // which suits vectorised loops.
            if (layer.stride_w == 1) {
              for (int ox = 0; ox < outw; ++ox) o[ox] += weight * row[ox];
            } else {
              for (int ox = 0; ox < outw; ++ox) o[ox] += weight * row[size_t(ox) * layer.stride_w];
            }
          }
        }
      }
    }
    // Activation has to wait until all input channels are summed, since it is not linear.
    if (layer.activation != 0) {
      for (size_t i = 0; i < out.plane(); ++i) dst[i] = activate(dst[i], layer.activation, layer.slope);
    }
  });
  return out;
}

// Operations 7 and 8 are 1 and 3 with the operands swapped, which matters when b is a scalar: op 7
// with scalar 1 computes 1 - x. Division by zero follows floating-point rules and gives an
// infinity or NaN.
float binary(int op, float a, float b) {
  switch (op) {
    case 0:
      return a + b;
    case 1:
      return a - b;
    case 2:
      return a * b;
    case 3:
      return a / b;
    case 4:
      return std::max(a, b);
    case 5:
      return std::min(a, b);
    case 6:
      return std::pow(a, b);
    case 7:
      return b - a;
    default:
      return b / a;
  }
}

// Shapes have to match exactly; a smaller blob is not repeated to fit a larger one.
bool same_shape(const Mat& a, const Mat& b) { return a.w == b.w && a.h == b.h && a.c == b.c; }

std::optional<Mat> interp_nearest(const Layer& layer, const Mat& in) {
  const bool sized = layer.output_width > 0;
  // Both scales are at most kMaxShapeParam and the sides at most
  // kMaxBlobSide, so the products fit before new_mat checks them.
  const int64_t outw = sized ? layer.output_width : int64_t(float(in.w) * layer.width_scale);
  const int64_t outh = sized ? layer.output_height : int64_t(float(in.h) * layer.height_scale);
  // A scale below one can truncate a side to zero, and new_mat then gives none.
  auto made = new_mat(outw, outh, in.c);
  if (!made) return std::nullopt;
  Mat out = std::move(*made);
  // These are source steps per output pixel. At scale 2 the step is 0.5, so output columns 0, 1,
  // 2, 3 read source columns 0, 0, 1, 1.
  const float ws = sized ? float(in.w) / float(outw) : 1.f / layer.width_scale;
  const float hs = sized ? float(in.h) / float(outh) : 1.f / layer.height_scale;
  for (int q = 0; q < in.c; ++q) {
    for (int y = 0; y < outh; ++y) {
      // The clamp keeps a rounded product, or an output side that was truncated, from pointing
      // past the last row.
      const int sy = std::min(int(float(y) * hs), in.h - 1);
      for (int x = 0; x < outw; ++x) {
        const int sx = std::min(int(float(x) * ws), in.w - 1);
        out.channel(q)[size_t(y) * outw + x] = in.channel(q)[size_t(sy) * in.w + sx];
      }
    }
  }
  return out;
}

// Channel p * r * r + sh * r + sw becomes the sub-pixel (sw, sh) of every
// r × r block of output channel p.
std::optional<Mat> pixel_shuffle(int r, const Mat& in) {
  const int64_t block = int64_t(r) * r;  // r is at most kMaxShapeParam
  // With r = 4, 48 channels become 3, each four times as wide and high; 50 channels would leave a
  // remainder and are refused.
  if (in.c % block != 0) return std::nullopt;
  auto made = new_mat(int64_t(in.w) * r, int64_t(in.h) * r, in.c / block);
  if (!made) return std::nullopt;
  Mat out = std::move(*made);
  for (int p = 0; p < out.c; ++p) {
    for (int sh = 0; sh < r; ++sh) {
      for (int sw = 0; sw < r; ++sw) {
        const float* src = in.channel(p * r * r + sh * r + sw);
        float* dst = out.channel(p);
        for (int y = 0; y < in.h; ++y) {
          for (int x = 0; x < in.w; ++x)
            dst[size_t(y * r + sh) * out.w + size_t(x * r + sw)] = src[size_t(y) * in.w + x];
        }
      }
    }
  }
  return out;
}

using Blob = std::shared_ptr<const Mat>;

// One layer on its bottoms; none when the shapes do not fit its kernel.
std::optional<std::vector<Blob>> forward_layer(const Layer& layer, const std::vector<Blob>& in, int threads) {
  // Wraps the single result of a kernel as a list of one blob and passes a failure on.
  const auto one = [](std::optional<Mat> m) -> std::optional<std::vector<Blob>> {
    if (!m) return std::nullopt;
    return std::vector<Blob>{std::make_shared<const Mat>(std::move(*m))};
  };
  switch (layer.kind) {
    case LayerKind::kInput:
      return std::nullopt;  // an input that was not fed
    case LayerKind::kConvolution:
      return one(convolution(layer, *in[0], threads));
    case LayerKind::kReLU: {
      // Inputs may be shared with other layers, so the kernels that work in place do so on a copy.
      Mat out = *in[0];
      // The fixed 2 selects the leaky form, which acts as plain ReLU when the slope is zero.
      for (float& v : out.data) v = activate(v, 2, layer.slope);
      return one(std::move(out));
    }
    case LayerKind::kPReLU: {
      if (layer.num_slope != 1 && layer.num_slope != in[0]->c) return std::nullopt;
      Mat out = *in[0];
      for (int q = 0; q < out.c; ++q) {
        const float slope = layer.weights[layer.num_slope == 1 ? 0 : size_t(q)];
        float* p = out.channel(q);
        for (size_t i = 0; i < out.plane(); ++i) p[i] = p[i] < 0.f ? p[i] * slope : p[i];
      }
      return one(std::move(out));
    }
    case LayerKind::kSplit:
      // All outputs point at the same blob, so a split copies no values. This works because blobs
      // are const once made.
      return std::vector<Blob>(layer.tops.size(), in[0]);
    case LayerKind::kConcat: {
      int64_t channels = 0;
      for (const Blob& b : in) {
        // Channels may differ between inputs, but the planes have to be of equal size.
        if (b->w != in[0]->w || b->h != in[0]->h) return std::nullopt;
        channels += b->c;
      }
      auto made = new_mat(in[0]->w, in[0]->h, channels);
      if (!made) return std::nullopt;
      Mat out = std::move(*made);
      size_t at = 0;
      for (const Blob& b : in) {
        // Planes lie one after another in a blob, so joining channels is appending whole buffers
        // in input order.
        std::copy(b->data.begin(), b->data.end(), out.data.begin() + std::ptrdiff_t(at));
        at += b->data.size();
      }
      return one(std::move(out));
    }
    case LayerKind::kBinaryOp: {
      Mat out = *in[0];
      if (layer.with_scalar) {
        for (float& v : out.data) v = binary(layer.op, v, layer.scalar);
        return one(std::move(out));
      }
      if (!same_shape(*in[0], *in[1])) return std::nullopt;
      for (size_t i = 0; i < out.data.size(); ++i) out.data[i] = binary(layer.op, out.data[i], in[1]->data[i]);
      return one(std::move(out));
    }
    case LayerKind::kEltwise: {
      for (const Blob& b : in) {
        if (!same_shape(*b, *in[0])) return std::nullopt;
      }
      const auto coeff = [&](size_t k) { return layer.coeffs.empty() ? 1.f : layer.coeffs[k]; };
      Mat out = *in[0];
      // Coefficients apply to the sum alone. The result starts as a copy of the first blob, so
      // that one is scaled here and the others as they are added: coefficients 1 and 0.2 give a ×
      // 1 + b × 0.2.
      if (layer.op == 1) {
        for (float& v : out.data) v *= coeff(0);
      }
      for (size_t k = 1; k < in.size(); ++k) {
        const std::vector<float>& b = in[k]->data;
        for (size_t i = 0; i < out.data.size(); ++i) {
          if (layer.op == 0)
            out.data[i] *= b[i];
          else if (layer.op == 1)
            out.data[i] += b[i] * coeff(k);
          else
            out.data[i] = std::max(out.data[i], b[i]);
        }
      }
      return one(std::move(out));
    }
    case LayerKind::kInterp:
      return one(interp_nearest(layer, *in[0]));
    case LayerKind::kPixelShuffle:
      return one(pixel_shuffle(layer.upscale_factor, *in[0]));
  }
  return std::nullopt;
}

// The values held by the distinct live blobs (a split hands out one blob
// under several names).
struct LiveValues {
  // Counts how many names point at a blob, keyed by its address. The caller has to drop a name
  // before releasing its pointer, so that an address reused later cannot meet an old entry.
  std::unordered_map<const Mat*, int> names;
  size_t values = 0;
  void add(const Blob& blob) {
    // The values count once, with the first name; the further names of a split add nothing.
    if (++names[blob.get()] == 1) values += blob->data.size();
  }
  void drop(const Blob& blob) {
    const auto it = names.find(blob.get());
    // The size is taken off when the last name goes. Dropping an unknown blob does nothing.
    if (it == names.end() || --it->second > 0) return;
    values -= blob->data.size();
    names.erase(it);
  }
};

std::optional<int> find_blob(const Net& net, std::string_view name) {
  for (size_t i = 0; i < net.blob_names.size(); ++i) {
    if (net.blob_names[i] == name) return int(i);
  }
  return std::nullopt;
}

}  // namespace

// Expects the magic line, a line with the layer and blob counts, then one line per layer: type,
// name, input count, output count, input names, output names and key=value words. The layer name
// is skipped. The returned Net owns its strings, so the text may go away afterwards.
Result<Net> parse_param(std::string_view text) {
  std::vector<std::vector<std::string_view>> lines;
  size_t start = 0;
  while (start <= text.size()) {
    // The last line may lack a newline, so a failed search ends at the end of the text. Blank
    // lines are dropped and do not count towards the layer total.
    const size_t end = std::min(text.find('\n', start), text.size());
    auto words = split_words(text.substr(start, end - start));
    if (!words.empty()) lines.push_back(std::move(words));
    start = end + 1;
  }
  if (lines.size() < 2 || lines[0].size() != 1 || read_number<int>(lines[0][0]) != kParamMagic ||
      lines[1].size() != 2) {
    return UserError(kParamRejected);
  }
  const auto layer_count = read_number<int>(lines[1][0]);
  const auto blob_count = read_number<int>(lines[1][1]);
  if (!layer_count || !blob_count || *layer_count < 1 || *blob_count < 1 || lines.size() != size_t(*layer_count) + 2) {
    return UserError(kParamRejected);
  }

  Net net;
  // Maps names seen so far to blob indexes. The keys are views into the text, which is alive for
  // the whole call.
  std::unordered_map<std::string_view, int> blobs;
  for (size_t l = 2; l < lines.size(); ++l) {
    const std::vector<std::string_view>& words = lines[l];
    if (words.size() < 4) return UserError(kParamRejected);
    const auto kind = layer_kind(words[0]);
    const auto bottom_count = read_number<int>(words[2]);
    const auto top_count = read_number<int>(words[3]);
    // The counts are checked against the words present, so the two loops below cannot run past the
    // line.
    if (!kind || !bottom_count || !top_count || *bottom_count < 0 || *top_count < 0 ||
        words.size() < 4 + size_t(*bottom_count) + size_t(*top_count)) {
      return UserError(kParamRejected);
    }
    Layer layer;
    layer.kind = *kind;
    size_t w = 4;
    for (int b = 0; b < *bottom_count; ++b, ++w) {
      const auto it = blobs.find(words[w]);
      // An input has to be the output of an earlier line. This rules out cycles and lets run_net
      // execute the layers in file order.
      if (it == blobs.end()) return UserError(kParamRejected);
      layer.bottoms.push_back(it->second);
    }
    for (int t = 0; t < *top_count; ++t, ++w) {
      const int index = int(net.blob_names.size());
      // A blob name may be produced once, so its producer is unique.
      if (!blobs.emplace(words[w], index).second) return UserError(kParamRejected);
      net.blob_names.emplace_back(words[w]);
      // The layer is not in the list yet, so the current list size is the index it will get.
      net.producer.push_back(int(net.layers.size()));
      layer.tops.push_back(index);
    }
    ParamDict dict;
    for (; w < words.size(); ++w) {
      if (!read_param_word(words[w], dict)) return UserError(kParamRejected);
    }
    // The flag has to be read after configure_layer, because its getters are what set it.
    if (!configure_layer(layer, dict) || dict.bad) return UserError(kParamRejected);
    net.layers.push_back(std::move(layer));
  }
  if (net.blob_names.size() != size_t(*blob_count)) return UserError(kParamRejected);
  return net;
}

// Tensors follow each other without names, so reading one wrong length would shift all that come
// after. On failure the layers before the fault keep their weights, and the network is not fit to
// run.
Status load_weights(Net& net, std::FILE* file) {
  for (Layer& layer : net.layers) {
    bool ok = true;
    if (layer.kind == LayerKind::kConvolution) {
      // Convolution weights are led by a storage tag, while the bias right behind them and the
      // PReLU slopes are raw floats without one.
      ok = read_tagged(file, size_t(layer.weight_data_size), layer.weights) &&
           (!layer.bias_term || read_raw(file, size_t(layer.num_output), layer.bias));
    } else if (layer.kind == LayerKind::kPReLU) {
      ok = read_raw(file, size_t(layer.num_slope), layer.weights);
    }
    if (!ok) return UserError(kWeightsRejected);
  }
  return {};
}

Result<Mat> run_net(const Net& net, std::string_view input_name, Mat input, std::string_view output_name, int threads) {
  const auto input_blob = find_blob(net, input_name);
  if (!input_blob) return UserError("model has no expected data input");
  const auto output_blob = find_blob(net, output_name);
  if (!output_blob) return UserError(kInferenceFailed);

  // One slot per blob name, empty until the blob is fed or computed and again after it is dropped.
  std::vector<Blob> values(net.blob_names.size());
  values[size_t(*input_blob)] = std::make_shared<const Mat>(std::move(input));
  LiveValues live;
  live.add(values[size_t(*input_blob)]);

  // Only the layers the output depends on run, and each blob is dropped
  // once its last consumer has run, so that memory follows the live blobs.
  std::vector<bool> needed(net.layers.size(), false);
  std::vector<int> pending = {*output_blob};
  std::vector<int> uses(net.blob_names.size(), 0);
  while (!pending.empty()) {
    const int blob = pending.back();
    pending.pop_back();
    // The walk stops at the fed blob, so the layer that produces it, usually an Input, need not
    // run.
    if (values[size_t(blob)]) continue;
    const size_t producer = size_t(net.producer[size_t(blob)]);
    // A layer is expanded once, so uses counts each place where a needed layer reads a blob. A
    // layer that reads the same blob twice counts two, and the release loop below takes off two.
    if (needed[producer]) continue;
    needed[producer] = true;
    for (int bottom : net.layers[producer].bottoms) {
      ++uses[size_t(bottom)];
      pending.push_back(bottom);
    }
  }
  for (size_t l = 0; l < net.layers.size(); ++l) {
    if (!needed[l]) continue;
    const Layer& layer = net.layers[l];
    std::vector<Blob> bottoms;
    for (int b : layer.bottoms) {
      // A missing input is an error and must not reach the kernels, which dereference their blobs
      // unchecked.
      if (!values[size_t(b)]) return UserError(kInferenceFailed);
      bottoms.push_back(values[size_t(b)]);
    }
    auto tops = forward_layer(layer, bottoms, threads);
    if (!tops) return UserError(kInferenceFailed);
    // Releasing waits until the layer has run. The output blob is kept even when other layers read
    // it. The local list bottoms still holds the pointers, so the memory itself is freed at the
    // end of this pass at the earliest.
    for (int b : layer.bottoms) {
      if (--uses[size_t(b)] == 0 && b != *output_blob && values[size_t(b)]) {
        live.drop(values[size_t(b)]);
        values[size_t(b)].reset();
      }
    }
    for (size_t t = 0; t < layer.tops.size(); ++t) {
      Blob& slot = values[size_t(layer.tops[t])];
      // The slot is already filled when the fed blob is one of several outputs of a layer that had
      // to run for another one. The old blob leaves the count before the computed one replaces it.
      if (slot) live.drop(slot);
      slot = std::move((*tops)[t]);
      live.add(slot);
    }
    // Many branches kept alive at once would each pass the blob bound alone.
    if (live.values > kMaxLiveValues) return UserError(kInferenceFailed);
  }
  // When the output is the fed blob itself, no layer runs and the input comes back as it was.
  const Blob& out = values[size_t(*output_blob)];
  if (!out) return UserError(kInferenceFailed);
  // The blob is const and may be shared under another name, so the caller gets a copy of its own.
  return Mat(*out);
}

}  // namespace tovi::esrgan
