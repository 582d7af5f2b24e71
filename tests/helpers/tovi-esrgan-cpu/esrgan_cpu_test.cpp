// The CPU upscaler program from the build's native/bin, on tiny networks
// that the tests write: its probe, every layer kernel against a plain
// reference, tiling, alpha, and the argument, limit and model checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/helpers/tovi-esrgan-cpu/ncnn_writer.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;
using ncnn::Image;
using ncnn::Model;

// Each test writes a network as a param and bin pair, starts the program as a child with raw
// pixels on standard input, and checks the pixels or the error line that come back. Tests of the
// arithmetic rebuild the same network from the plain ncnn:: helpers on a padded copy of the input
// and compare the centre of the result. Layers and weights must be added to a Model in the order
// in which the program reads them, because the weights carry no layer names. The file stem has to
// go with the scale, since the program accepts only certain pairs. Each test has its own temporary
// directory, so none depends on another.
const std::string kProgram = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-esrgan-cpu";

// Deterministic varied pixels.
std::string pixels(int w, int h, int channels, int seed = 7) {
  std::string bytes(size_t(w * h * channels), '\0');
  // The same arguments give the same bytes. With seed 7 the first two are 707 mod 256 = 195 and
  // 744 mod 256 = 232; the i / 5 term adds a further jump at every fifth byte.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 37 + size_t(seed) * 101 + (i / 5) * 11) % 256);
  return bytes;
}

// Small weights of varied sign that a half holds exactly.
std::vector<float> weights(size_t n, int seed) {
  std::vector<float> w(n);
  // Values are multiples of 1/64 from -0.125 to 0.125, so float16 storage loses nothing and the
  // reference can use the same numbers. With seed 1 the first is (7 - 8) / 64 = -0.015625. The
  // remainder is made an int before 8 is taken off, as an unsigned value would wrap.
  for (size_t i = 0; i < n; ++i) w[i] = float(int((i * 13 + size_t(seed) * 7) % 17) - 8) / 64.f;
  return w;
}

ProcessResult upscale(const fs::path& param, const fs::path& bin, int w, int h, int scale, const std::string& input,
                      const std::vector<std::string>& options = {}) {
  // The seven fixed words come first and the options last, the order that the usage text asks for.
  std::vector<std::string> argv = {kProgram,          "--model",         param.string(),       bin.string(),
                                   std::to_string(w), std::to_string(h), std::to_string(scale)};
  argv.insert(argv.end(), options.begin(), options.end());
  return run_process(argv, {}, input);
}

std::vector<int> as_ints(const std::string& bytes) {
  std::vector<int> out;
  // Goes through uint8_t because char may be signed, which would turn the byte c8 into -56 instead
  // of 200.
  for (char c : bytes) out.push_back(int(uint8_t(c)));
  return out;
}

// Every byte within one of the reference (float against double rounding).
void expect_near_bytes(const std::string& got, const std::vector<int>& want) {
  // Checked first because the loop below indexes both vectors by the length of want.
  ASSERT_EQ(got.size(), want.size());
  const std::vector<int> g = as_ints(got);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_LE(std::abs(g[i] - want[i]), 1) << "byte " << i;
}

TEST(EsrganCpuTest, ProbeWritesTheFixedTextWithItsLineBreak) {
  const ProcessResult r = run_process({kProgram, "--runtime-info"});
  EXPECT_EQ(r.exit_code, 0);
  // The two output limits meet the boundary cases of the argument test: 8000 × 2500 at scale 2 is
  // exactly 80,000,000 pixels, and a width of 16384 at scale 2 is exactly 32768.
  EXPECT_EQ(r.out,
            "{\"protocolVersion\":1,\"available\":true,\"backend\":\"ncnn-cpu\",\"ncnnVersion\":\"20250503\","
            "\"gpuRequired\":false,\"pixelFormats\":[\"rgb24\",\"rgba\"],\"alpha\":\"ncnn-bicubic\","
            "\"tilePadding\":10,\"maxOutputPixels\":80000000,\"maxOutputDimension\":32768}\r\n");
}

TEST(EsrganCpuTest, SinglePixelFillsEveryOutputPixel) {
  TempDir dir;
  // The stem and the scale are paired because the program refuses a model name that does not go
  // with the scale asked for.
  for (const auto& [stem, scale] :
       std::vector<std::pair<std::string, int>>{{"realesr-animevideov3-x2", 2}, {"realesrgan-x4plus", 4}}) {
    const auto [param, bin] = ncnn::nearest_network(scale).write(dir.path(), stem);
    const ProcessResult r = upscale(param, bin, 1, 1, scale, "\xc8\x10\x7f");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string want;
    // Nearest enlargement of one pixel is scale × scale copies of it: 4 copies or 12 bytes at
    // scale 2, 16 copies or 48 bytes at scale 4.
    for (int i = 0; i < scale * scale; ++i) want += "\xc8\x10\x7f";
    EXPECT_EQ(r.out, want) << stem;
  }
}

// A shape like the compact anime network: 3×3 convolutions in float16 and
// float32 storage, a leaky activation inside the convolution, PReLU with a
// slope per channel, the sub-pixel shuffle, and the nearest enlargement of
// the input added back.
TEST(EsrganCpuTest, CompactNetworkMatchesTheReference) {
  TempDir dir;
  // A convolution holds outputs × inputs × kernel area weights, here 8 × 3 × 9 = 216, the number
  // given under key 6 of its layer line. There is one bias per output.
  const std::vector<float> w1 = weights(8 * 3 * 9, 1), b1 = {0.0625f, -0.125f, 0.f, 0.25f, -0.5f, 0.5f, 0.f, 0.125f};
  // The slopes include zero, negative values and one above 1, so a kernel that used one slope for
  // all channels, or clamped them, would not match.
  const std::vector<float> slopes = {0.25f, -0.5f, 0.125f, 0.f, 1.5f, 0.75f, -0.25f, 0.5f};
  const std::vector<float> w2 = weights(12 * 8 * 9, 2), b2 = weights(12, 3);
  Model m;
  m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
  m.layer("Split", "split", {"data"}, {"d0", "d1"});
  // Key 0 is the number of outputs, 1 the kernel size, 4 the padding, 5 the presence of biases and
  // 6 the weight count. Key 9=2 asks for a leaky activation, whose slope comes from key 10,
  // written as the array key -23310 with one element.
  m.layer("Convolution", "c1", {"d0"}, {"f1"}, "0=8 1=3 4=1 5=1 6=216 9=2 -23310=1,2.000000e-01");
  m.halves(w1);
  // Biases follow their weights as plain floats with no tag of their own. Adding them before the
  // weights would shift everything read after them.
  m.raw(b1);
  m.layer("PReLU", "act", {"f1"}, {"f2"}, "0=8");
  m.raw(slopes);
  m.layer("Convolution", "c2", {"f2"}, {"f3"}, "0=12 1=3 4=1 5=1 6=864");
  // A zero tag announces float32 weights, so this layer covers the storage form that halves does
  // not.
  m.tag(0);
  m.raw(w2);
  m.raw(b2);
  m.layer("PixelShuffle", "ps", {"f3"}, {"f4"}, "0=2");
  m.layer("Interp", "up", {"d1"}, {"base"}, "0=1 1=2.0 2=2.0");
  m.layer("BinaryOp", "add", {"f4", "base"}, {"output"}, "0=0");
  const auto [param, bin] = m.write(dir.path(), "realesr-animevideov3-x2");

  // Width and height differ so that a mix-up of rows and columns shows. Both are below the
  // smallest tile of 32.
  const int w = 5, h = 4;
  const std::string input = pixels(w, h, 3);
  const Image x = ncnn::padded_input(input, w, h, 3);
  // The activation inside the convolution has one slope for all channels, while the PReLU on the
  // next line has one for each of the eight.
  Image f = ncnn::leaky(ncnn::conv(x, 8, 3, 1, w1, b1), {0.2f});
  f = ncnn::leaky(f, slopes);
  f = ncnn::shuffle(ncnn::conv(f, 12, 3, 1, w2, b2), 2);
  const Image base = ncnn::nearest(x, 2);
  // The shapes agree: the shuffle turns 12 channels into 12 / 4 = 3 at twice the size, and the
  // nearest enlargement of the three input channels has the same size.
  for (size_t i = 0; i < f.v.size(); ++i) f.v[i] += base.v[i];

  const ProcessResult r = upscale(param, bin, w, h, 2, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The reference was worked out with the border around the image, so only its centre is compared.
  expect_near_bytes(r.out, ncnn::centre_bytes(f, w, h, 2));
}

// A shape like the dense residual networks: ReLU with a slope, Concat of
// features with their input, a residual scaled by BinaryOp with a scalar,
// a weighted Eltwise sum, and two nearest ×2 steps.
TEST(EsrganCpuTest, ResidualNetworkMatchesTheReference) {
  TempDir dir;
  const std::vector<float> w1 = weights(4 * 3 * 9, 4), b1 = weights(4, 5);
  // Seven inputs reach the second convolution, the 3 image channels and the 4 features, which
  // gives 3 × 7 × 9 = 189 weights.
  const std::vector<float> w2 = weights(3 * 7 * 9, 6), b2 = weights(3, 7);
  Model m;
  m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
  // The input is used three times, by the first convolution, the Concat and the final sum, and
  // each use takes its own copy of the blob.
  m.layer("Split", "split", {"data"}, {"a", "b", "c"});
  m.layer("Convolution", "c1", {"a"}, {"f1"}, "0=4 1=3 4=1 5=1 6=108");
  m.halves(w1);
  m.raw(b1);
  m.layer("ReLU", "relu", {"f1"}, {"f2"}, "0=1.000000e-01");
  // The image comes before the features, as in concat(x, f2) below. The other order would hand
  // each weight to a different channel.
  m.layer("Concat", "cat", {"b", "f2"}, {"f3"}, "0=0");
  m.layer("Convolution", "c2", {"f3"}, {"f4"}, "0=3 1=3 4=1 5=1 6=189");
  m.halves(w2);
  m.raw(b2);
  // 0=2 is multiplication and 1=1 takes the second operand from key 2, so this layer has one input
  // and scales it by 0.2.
  m.layer("BinaryOp", "scale", {"f4"}, {"f5"}, "0=2 1=1 2=2.000000e-01");
  // 0=1 is a sum, and the array holds one factor per input: the scaled residual counts fully and
  // the image by half.
  m.layer("Eltwise", "sum", {"f5", "c"}, {"f6"}, "0=1 -23301=2,1.0,5.000000e-01");
  m.layer("Interp", "up1", {"f6"}, {"f7"}, "0=1 1=2.0 2=2.0");
  // Keys 3 and 4 give a fixed output size. At zero they leave the size to the scales in keys 1 and
  // 2, so the two layers together enlarge by 4.
  m.layer("Interp", "up2", {"f7"}, {"output"}, "0=1 3=0 4=0 1=2.0 2=2.0");
  const auto [param, bin] = m.write(dir.path(), "realesrnet-x4plus");

  const int w = 3, h = 6;
  const std::string input = pixels(w, h, 3, 3);
  const Image x = ncnn::padded_input(input, w, h, 3);
  const Image f2 = ncnn::leaky(ncnn::conv(x, 4, 3, 1, w1, b1), {0.1f});
  Image f = ncnn::conv(ncnn::concat(x, f2), 3, 3, 1, w2, b2);
  // Joins the BinaryOp and the Eltwise: a feature of 0.4 over an input of 0.6 gives 0.08 + 0.3 =
  // 0.38.
  for (size_t i = 0; i < f.v.size(); ++i) f.v[i] = f.v[i] * 0.2 + 0.5 * x.v[i];
  f = ncnn::nearest(ncnn::nearest(f, 2), 2);

  const ProcessResult r = upscale(param, bin, w, h, 4, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_near_bytes(r.out, ncnn::centre_bytes(f, w, h, 4));
}

// A 1×1 convolution gives 12 distinct channels; the shuffle's order decides
// which of them lands on which sub-pixel.
TEST(EsrganCpuTest, PixelShuffleTakesChannelsInBlockOrder) {
  TempDir dir;
  std::vector<float> w(12 * 3, 0.f);
  // Channel k takes only colour k % 3, times (k + 1) / 16: channel 0 is 1/16 of red, channel 1 is
  // 2/16 of green, channel 3 is 4/16 of red. The largest factor is 12/16, so no result leaves the
  // byte range and every channel stays recognisable.
  for (int k = 0; k < 12; ++k) w[size_t(k * 3 + k % 3)] = float(k + 1) / 16.f;
  Model m;
  m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
  m.layer("Convolution", "c", {"data"}, {"f"}, "0=12 1=1 6=36");
  m.halves(w);
  m.layer("PixelShuffle", "ps", {"f"}, {"output"}, "0=2");
  const auto [param, bin] = m.write(dir.path(), "realesr-animevideov3-x2");
  const std::string input = pixels(2, 2, 3, 11);
  // The kernel size 1, the padding 0 and the empty bias list follow the layer line, which leaves
  // out keys 4 and 5.
  const Image want = ncnn::shuffle(ncnn::conv(ncnn::padded_input(input, 2, 2, 3), 12, 1, 0, w, {}), 2);
  const ProcessResult r = upscale(param, bin, 2, 2, 2, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_near_bytes(r.out, ncnn::centre_bytes(want, 2, 2, 2));
  // The red of the first output pixel is channel 0 (1/16 of the input's
  // red), the red of the pixel to its right channel 1 (2/16 of its green).
  EXPECT_NEAR(as_ints(r.out)[0], std::floor(uint8_t(input[0]) / 16.0 + 0.5), 1);
  // Byte 3 is the red of the second output pixel. The input begins with 87 and 124, so the two
  // checks expect 87 / 16 = 5.44 rounded to 5 and 124 × 2 / 16 = 15.5 rounded to 16.
  EXPECT_NEAR(as_ints(r.out)[3], std::floor(uint8_t(input[1]) * 2 / 16.0 + 0.5), 1);
}

// Two 3×3 convolutions see two pixels around each output pixel, well inside
// the 10-pixel border, so cutting into tiles changes no byte.
TEST(EsrganCpuTest, TiledOutputEqualsUntiled) {
  TempDir dir;
  const std::vector<float> w1 = weights(4 * 3 * 9, 8), w2 = weights(12 * 4 * 9, 9);
  Model m;
  m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
  // 9=1 is a plain ReLU, which the reference writes as a leaky activation with slope 0. There is
  // no key 5, so no biases are stored and conv gets an empty list.
  m.layer("Convolution", "c1", {"data"}, {"f1"}, "0=4 1=3 4=1 6=108 9=1");
  m.halves(w1);
  m.layer("Convolution", "c2", {"f1"}, {"f2"}, "0=12 1=3 4=1 6=432");
  m.halves(w2);
  m.layer("PixelShuffle", "ps", {"f2"}, {"output"}, "0=2");
  const auto [param, bin] = m.write(dir.path(), "realesr-animevideov3-x2");

  // A tile of 32 is smaller than both sides, so the first run has to cut in both directions. A
  // tile of 256 holds the whole image.
  const int w = 100, h = 40;
  const std::string input = pixels(w, h, 3, 5);
  const ProcessResult tiled = upscale(param, bin, w, h, 2, input, {"--tile", "32"});
  const ProcessResult whole = upscale(param, bin, w, h, 2, input, {"--tile", "256"});
  ASSERT_EQ(tiled.exit_code, 0) << tiled.err;
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  // Both results come from the same kernels, so they must be equal byte for byte. Only the
  // comparison with the reference below allows a difference of one.
  EXPECT_EQ(tiled.out, whole.out);
  const Image x = ncnn::padded_input(input, w, h, 3);
  const Image want = ncnn::shuffle(ncnn::conv(ncnn::leaky(ncnn::conv(x, 4, 3, 1, w1, {}), {0.f}), 12, 3, 1, w2, {}), 2);
  expect_near_bytes(whole.out, ncnn::centre_bytes(want, w, h, 2));
}

// Keys' cubic (a = -0.75) at half-pixel centres, edges repeated, in double.
double bicubic_at(const std::vector<double>& plane, int pw, int ph, int scale, int ox, int oy) {
  // The weight is 1 at distance 0 and falls to 0 at distances 1 and 2. At scale 2 the four
  // distances are 0.25, 0.75, 1.25 and 1.75, with weights of about 0.879, 0.262, -0.105 and
  // -0.035, which add up to 1.
  const auto kernel = [](double t) {
    const double a = -0.75;
    t = std::abs(t);
    if (t <= 1) return (a + 2) * t * t * t - (a + 3) * t * t + 1;
    if (t < 2) return a * t * t * t - 5 * a * t * t + 8 * a * t - 4 * a;
    return 0.0;
  };
  // Maps the centre of an output pixel back to the source: at scale 2, output 4 lies at 4.5 / 2 -
  // 0.5 = 1.75, so columns 0 to 3 contribute.
  const double fx = (ox + 0.5) / scale - 0.5, fy = (oy + 0.5) / scale - 0.5;
  // Uses floor because a position can be negative: output 0 at scale 2 lies at -0.25, whose left
  // neighbour is -1. A plain cast would give 0.
  const int bx = int(std::floor(fx)), by = int(std::floor(fy));
  double sum = 0;
  for (int j = -1; j <= 2; ++j)
    for (int i = -1; i <= 2; ++i) {
      const int sx = std::clamp(bx + i, 0, pw - 1), sy = std::clamp(by + j, 0, ph - 1);
      sum += kernel(fx - (bx + i)) * kernel(fy - (by + j)) * plane[size_t(sy) * pw + sx];
    }
  return sum;
}

TEST(EsrganCpuTest, AlphaStaysConstantOrFollowsTheBicubicPlane) {
  TempDir dir;
  const auto [param, bin] = ncnn::nearest_network(2).write(dir.path(), "realesr-animevideov3-x2");
  const int w = 6, h = 5;
  std::string input = pixels(w, h, 4);
  // Every fourth byte is alpha. Setting all of them to 255 gives the constant plane of the first
  // run.
  for (int i = 0; i < w * h; ++i) input[size_t(i * 4 + 3)] = char(255);

  const ProcessResult constant = upscale(param, bin, w, h, 2, input, {"--channels", "4"});
  ASSERT_EQ(constant.exit_code, 0) << constant.err;
  // Each input pixel gives 2 × 2 output pixels of 4 bytes, which is 16 bytes.
  ASSERT_EQ(constant.out.size(), size_t(w * h * 16));
  for (size_t i = 3; i < constant.out.size(); i += 4) ASSERT_EQ(uint8_t(constant.out[i]), 255);

  // Lowers the alpha at column 3, row 2 by a single step, the smallest change that makes the plane
  // no longer constant.
  input[size_t((2 * w + 3) * 4 + 3)] = char(254);
  const ProcessResult varied = upscale(param, bin, w, h, 2, input, {"--channels", "4"});
  ASSERT_EQ(varied.exit_code, 0) << varied.err;
  // The plane gets two repeated pixels on each side, the reach of the cubic. The 12 output columns
  // then read plane columns 0 to 9 of 10, so the clamp in bicubic_at has nothing to do here.
  const int pw = w + 4, ph = h + 4;
  std::vector<double> plane(size_t(pw * ph));
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x)
      plane[size_t(y * pw + x)] =
          uint8_t(input[size_t((std::clamp(y - 2, 0, h - 1) * w + std::clamp(x - 2, 0, w - 1)) * 4 + 3)]);
  int below = 0;
  for (int y = 0; y < 2 * h; ++y)
    for (int x = 0; x < 2 * w; ++x) {
      // The offset of 4 skips the two border pixels at scale 2. Adding 0.5 before floor rounds to
      // nearest, and the clamp is there because the negative weights can push a result past 0 or
      // 255.
      const double want = std::clamp(std::floor(bicubic_at(plane, pw, ph, 2, x + 4, y + 4) + 0.5), 0.0, 255.0);
      const int got = uint8_t(varied.out[size_t((y * 2 * w + x) * 4 + 3)]);
      ASSERT_LE(std::abs(got - int(want)), 1) << x << "," << y;
      below += got < 255;
    }
  // Needed because an alpha of 255 everywhere would pass the tolerance of one above. The four
  // output pixels nearest the changed one get 255 - 0.879 × 0.879, about 254.23, which rounds to
  // 254.
  EXPECT_GT(below, 0);
  // The colour bytes are the same either way.
  for (size_t i = 0; i < varied.out.size(); ++i) {
    if (i % 4 != 3) {
      ASSERT_EQ(varied.out[i], constant.out[i]);
    }
  }
}

TEST(EsrganCpuTest, FaultyNetworksAndOutputsFail) {
  TempDir dir;
  struct Case {
    const char* name;
    Model model;
    const char* message;
  };
  std::vector<Case> cases;
  // The network itself is sound and enlarges by 2, but the loop below runs it at scale 4.
  cases.push_back({"output of the wrong scale", ncnn::nearest_network(2), "model output shape or scale is invalid"});
  {
    Model m;
    m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
    m.layer("Convolution", "c", {"data"}, {"f"}, "0=3 1=1 5=1 6=9");
    m.halves(std::vector<float>(9, 0.f));
    // The weights are zero, so the second channel of every pixel is its bias, NaN. The file loads,
    // and the fault appears only in the output.
    m.raw({0.f, std::nanf(""), 0.f});
    m.layer("Interp", "up", {"f"}, {"output"}, "0=1 1=4.0 2=4.0");
    cases.push_back({"NaN output", m, "model produced a non-finite value"});
  }
  {
    Model m;
    m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
    // Softmax is a layer type that ncnn knows, but this program does not take it.
    m.layer("Softmax", "s", {"data"}, {"output"}, "0=0");
    cases.push_back({"unknown layer", m, "NCNN rejected the parameter file"});
  }
  {
    Model m;
    m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
    // 0=2 asks for bilinear resizing. The accepted networks in these tests use 0=1, nearest.
    m.layer("Interp", "up", {"data"}, {"output"}, "0=2 1=4.0 2=4.0");
    cases.push_back({"bilinear resize", m, "NCNN rejected the parameter file"});
  }
  {
    Model m;
    m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
    m.layer("Interp", "up", {"missing"}, {"output"}, "0=1 1=4.0 2=4.0");
    cases.push_back({"undefined blob", m, "NCNN rejected the parameter file"});
  }
  {
    Model m;
    m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
    m.layer("Convolution", "c", {"data"}, {"f"}, "0=48 1=1 6=144");
    m.tag(0x000D4B38);  // int8 storage
    // One byte per weight: 48 outputs × 3 inputs × a 1×1 kernel = 144. The 48 channels are what a
    // shuffle by 4 needs for three colours, 3 × 16.
    m.weights.append(144, '\1');
    m.layer("PixelShuffle", "ps", {"f"}, {"output"}, "0=4");
    cases.push_back({"int8 weights", m, "NCNN rejected the original weights"});
  }
  {
    Model m;
    // The blob is named image, and the program feeds its pixels to a blob named data.
    m.layer("Input", "in", {}, {"image"}, "0=0 1=0 2=3");
    m.layer("Interp", "up", {"image"}, {"output"}, "0=1 1=4.0 2=4.0");
    cases.push_back({"no data blob", m, "model has no expected data input"});
  }
  {
    Model m;
    m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
    // The structure and the weights are accepted. The missing output blob is found only when
    // inference asks for it, hence the later message.
    m.layer("Interp", "up", {"data"}, {"result"}, "0=1 1=4.0 2=4.0");
    cases.push_back({"no output blob", m, "CPU neural inference failed"});
  }
  {
    Model m;
    m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
    // The number of inputs follows from the weight count, 12 / 3 outputs = 4, so loading succeeds
    // and the three-channel image fails at run time.
    m.layer("Convolution", "c", {"data"}, {"output"}, "0=3 1=1 6=12");  // expects 4 input channels
    m.halves(std::vector<float>(12, 0.f));
    cases.push_back({"channel mismatch", m, "CPU neural inference failed"});
  }
  // Each round overwrites the same pair of files, since the stem has to be one that goes with
  // scale 4.
  for (const Case& c : cases) {
    const auto [param, bin] = c.model.write(dir.path(), "realesrgan-x4plus");
    const ProcessResult r = upscale(param, bin, 2, 2, 4, pixels(2, 2, 3));
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, std::string("Real-ESRGAN CPU: ") + c.message + "\n") << c.name;
  }

  // Weights that end before the last layer's.
  Model m;
  m.layer("Input", "in", {}, {"data"}, "0=0 1=0 2=3");
  m.layer("Convolution", "c", {"data"}, {"f"}, "0=48 1=1 6=144");
  m.halves(std::vector<float>(144, 0.f));
  m.layer("PixelShuffle", "ps", {"f"}, {"output"}, "0=4");
  const auto [param, bin] = m.write(dir.path(), "realesrgan-x4plus");
  // The layer needs a 4-byte tag and 144 × 2 bytes of halves, 292 in all, so a file cut to 100
  // bytes runs out within its weights.
  write_file(bin, m.weights.substr(0, 100));
  const ProcessResult r = upscale(param, bin, 2, 2, 4, pixels(2, 2, 3));
  EXPECT_EQ(r.err, "Real-ESRGAN CPU: NCNN rejected the original weights\n");
}

// Structure files with counts, shapes and strides that would make the
// kernels divide by zero, index outside a blob or ask for more memory than
// any machine has: each is one error line and exit code 1, never a signal.
// The program runs under a 4 GiB address-space limit so that a regression
// fails here instead of taking the machine's memory.
TEST(EsrganCpuTest, HostileStructureFilesFailWithALineNotASignal) {
  TempDir dir;
  // The three messages stand for three stages: reading the structure, loading the weights, running
  // the network. Each case pins the stage at which the fault must be caught.
  const std::string rejected = "NCNN rejected the parameter file";
  const std::string weights_rejected = "NCNN rejected the original weights";
  const std::string failed = "CPU neural inference failed";
  struct Case {
    std::string name;
    std::string param;  // the whole structure text
    std::string bin;    // the weights (padded to 1,024 bytes)
    std::string message;
  };
  // Builds the text form of a network: the number that opens such files, a line with the layer
  // count and the blob count, then one line per layer.
  const auto net = [](const std::string& counts, const std::vector<std::string>& layers) {
    std::string text = "7767517\n" + counts + "\n";
    for (const auto& l : layers) text += l + "\n";
    return text;
  };
  // A layer line holds the type, the name, the number of inputs and of outputs, the blob names,
  // and then the keys.
  const std::string input = "Input in 0 1 data 0=0 1=0 2=3";
  const std::string nine_weights(4 + 9 * 4, '\0');  // a float32 tag and nine zeros
  // Apart from the faulty value the cases are kept plausible, so the fault named is the one that
  // is met. A factor of 65536 squared is 2^32, which is 0 in 32 bits. The dilation gives an extent
  // of 2 × 1073741824 + 1, more than an int holds. A 60000 × 60000 plane of floats takes 14.4 GB,
  // so that resize parses and fails only when it runs.
  const std::vector<Case> cases = {
      {"zero layers", net("0 0", {}), "", rejected},
      {"negative counts", net("-1 -1", {input}), "", rejected},
      {"huge layer count", net("2147483647 1", {input}), "", rejected},
      {"blob count off", net("1 5", {input}), "", rejected},
      {"more bottoms than words", net("2 2", {input, "ReLU r 2000000000 1 data output"}), "", rejected},
      {"bottom not yet defined", net("2 2", {input, "ReLU r 1 1 later output"}), "", rejected},
      {"zero stride", net("2 2", {input, "Convolution c 1 1 data output 0=3 1=1 3=0 6=9"}), nine_weights, rejected},
      {"zero sub-pixel factor", net("2 2", {input, "PixelShuffle ps 1 1 data output 0=0"}), "", rejected},
      {"sub-pixel factor whose square wraps to zero", net("2 2", {input, "PixelShuffle ps 1 1 data output 0=65536"}),
       "", rejected},
      {"dilation whose extent overflows",
       net("2 2", {input, "Convolution c 1 1 data output 0=1 1=3 2=1073741824 6=27"}), std::string(4 + 27 * 4, '\0'),
       rejected},
      {"padding of a billion", net("2 2", {input, "Convolution c 1 1 data output 0=3 1=1 4=1000000000 6=9"}),
       nine_weights, rejected},
      {"resize to 60000 x 60000", net("2 2", {input, "Interp up 1 1 data output 0=1 3=60000 4=60000"}), "", failed},
      {"resize scale of 1e30", net("2 2", {input, "Interp up 1 1 data output 0=1 1=1e30 2=1e30"}), "", rejected},
      {"resize scale of inf", net("2 2", {input, "Interp up 1 1 data output 0=1 1=inf 2=inf"}), "", rejected},
      {"two billion weights in a small file", net("2 2", {input, "Convolution c 1 1 data output 0=1 1=1 6=2000000001"}),
       "", weights_rejected},
      {"two billion half weights", net("2 2", {input, "Convolution c 1 1 data output 0=1 1=1 6=2000000001"}),
       std::string("\x47\x6B\x30\x01", 4), weights_rejected},
      {"a billion slopes", net("2 2", {input, "PReLU p 1 1 data output 0=1000000000"}), "", weights_rejected},
      {"channels whose product overflows",
       net("2 2", {input, "Convolution c 1 1 data output 0=2147483647 1=1 6=2147483647"}), "", weights_rejected},
  };
  for (const Case& c : cases) {
    const fs::path param = dir / "realesrgan-x4plus.param";
    const fs::path bin = dir / "realesrgan-x4plus.bin";
    write_file(param, c.param);
    std::string weights_file = c.bin;
    // The filler is zero bytes, so an empty entry reads as a float32 tag and 255 zero weights, far
    // fewer than the billions that some cases claim.
    if (weights_file.size() < 1024) weights_file.resize(1024, '\0');
    write_file(bin, weights_file);
    // The limit is in units of 1,024 bytes: 4194304 of them make 4 GiB. The program is $0 and its
    // arguments are $@. exec puts it in the place of the shell, so the signal and the exit code
    // seen below are its own.
    const ProcessResult r = run_process({"/bin/sh", "-c", "ulimit -v 4194304 && exec \"$0\" \"$@\"", kProgram,
                                         "--model", param.string(), bin.string(), "2", "2", "4"},
                                        {}, pixels(2, 2, 3));
    // Checked apart from the exit code so that a crash is told from an orderly refusal.
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, "Real-ESRGAN CPU: " + c.message + "\n") << c.name;
  }
}

TEST(EsrganCpuTest, ArgumentsLimitsAndModelPairsAreCheckedInOrder) {
  TempDir dir;
  const auto [param, bin] = ncnn::nearest_network(2).write(dir.path(), "realesr-animevideov3-x2");
  // A second good pair, used for the cases that mix two stems or ask for a scale that does not go
  // with the name.
  ncnn::nearest_network(4).write(dir.path(), "realesrgan-x4plus");
  // The pairs from here on are faulty in one way each: a directory in place of the weights, a
  // wrong opening number, a param file one byte over 8 MiB, and a suffix in upper case.
  write_file(dir / "realesr-animevideov3-x4.param", "7767517\n");
  fs::create_directory(dir / "realesr-animevideov3-x4.bin");
  write_file(dir / "realesrgan-x4plus-anime.param", "7767518\n1 1\n");
  write_file(dir / "realesrgan-x4plus-anime.bin", std::string(1024, '\0'));
  write_file(dir / "realesrnet-x4plus.param", std::string(8'388'609, ' '));
  write_file(dir / "realesrnet-x4plus.bin", std::string(1024, '\0'));
  write_file(dir / "realesrgan-x4plus.PARAM", "7767517\n");
  const std::string p = param.string(), b = bin.string();
  const std::string d = dir.path().string() + "/";
  const std::string truncated = "RGB/RGBA input is truncated";
  const std::string usage =
      "usage: --model absolute.param absolute.bin width height scale [--channels 3|4] [--tile 32..256]";
  // An empty message means that the run must succeed. Without an input, arguments that are
  // accepted end in the truncated message, which shows that all the checks before reading have
  // passed.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string input = "";
  };
  // Limits are tried on both sides: a width of 8000 gives exactly 80,000,000 output pixels and
  // 8001 gives 80,010,000. A tile of 32768 is a valid integer outside the tile range, while 32769
  // already fails as an integer. Leading zeros are allowed, and of a repeated option the last
  // value counts. Where a call has several faults, the message shows which check comes first: an
  // empty integer is reported before a non-digit.
  const std::vector<Case> cases = {
      {{"--model", p, b, "16384", "1", "2"}, truncated},
      {{"--model", p, b, "16385", "1", "2"}, "image dimensions exceed limits"},
      {{"--model", p, b, "1", "0", "2"}, "image dimensions exceed limits"},
      {{"--model", p, b, "8000", "2500", "2"}, truncated},
      {{"--model", p, b, "8001", "2500", "2"}, "output exceeds 80 million pixels"},
      {{"--model", p, b, "4", "4", "3"}, "scale must be 2 or 4"},
      {{"--model", p, b, "4", "4", "2", "--tile", "31"}, "tile must be 32..256"},
      {{"--model", p, b, "4", "4", "2", "--tile", "257"}, "tile must be 32..256"},
      {{"--model", p, b, "1", "1", "2", "--tile", "0032"}, "", "abc"},
      {{"--model", p, b, "4", "4", "2", "--tile", "32768"}, "tile must be 32..256"},
      {{"--model", p, b, "4", "4", "2", "--tile", "32769"}, "integer exceeds helper limit"},
      {{"--model", p, b, "4", "4", "2", "--tile", "40", "--tile", "20"}, "tile must be 32..256"},
      {{"--model", p, b, "4", "4", "2", "--channels", "5"}, "channels must be 3 or 4"},
      {{"--model", p, b, "4", "4", "2", "--channels", "4", "--channels", "3"}, truncated},
      {{"--model", p, b, "4", "4", "2", "--threads", "2"}, "unknown helper option"},
      {{"--model", p, b, "4", "4", "2", "--tile"}, usage},
      {{"--model", p, b, "4", "4"}, usage},
      {{"--runtime-info", p, b, "4", "4", "2"}, usage},
      {{"--model", p, b, "4", "-4", "2"}, "integer arguments must contain only decimal digits"},
      {{"--model", p, b, "x", "4", ""}, "missing integer argument"},
      {{"--model", p, b, "x", "y", "2"}, "integer arguments must contain only decimal digits"},
      {{"--model", "realesr-animevideov3-x2.param", b, "4", "4", "2"}, "model paths must be absolute"},
      {{"--model", d + "realesrgan-x4plus.PARAM", d + "realesrgan-x4plus.bin", "4", "4", "4"},
       "model must be a matching param/bin pair"},
      {{"--model", p, d + "realesrgan-x4plus.bin", "4", "4", "2"}, "model must be a matching param/bin pair"},
      {{"--model", d + "realesrgan-x4plus.param", d + "realesrgan-x4plus.bin", "4", "4", "2"},
       "model name and scale are not one of the five supported original choices"},
      {{"--model", d + "realesrgan-x4.param", d + "realesrgan-x4.bin", "4", "4", "4"},
       "model name and scale are not one of the five supported original choices"},
      {{"--model", d + "realesr-animevideov3-x4.param", d + "realesr-animevideov3-x4.bin", "4", "4", "4"},
       "model pair is incomplete"},
      {{"--model", d + "realesrnet-x4plus.param", d + "realesrnet-x4plus.bin", "4", "4", "4"},
       "model files exceed limits"},
      {{"--model", d + "realesrgan-x4plus-anime.param", d + "realesrgan-x4plus-anime.bin", "4", "4", "4"},
       "invalid NCNN parameter file"},
      {{"--model", p, b, "1", "1", "2"}, "RGB/RGBA input has extra bytes or read errors", "abcd"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_process(argv, {}, c.input);
    // Labels a failure with the width and the last argument. Short argument lists have no fourth
    // word, so they show their first one.
    const std::string shown = c.args.size() > 3 ? c.args[3] + " " + c.args.back() : c.args.front();
    if (c.message.empty()) {
      EXPECT_EQ(r.exit_code, 0) << shown << r.err;
      // The one pixel abc at scale 2 comes back four times.
      EXPECT_EQ(r.out, "abcabcabcabc") << shown;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_EQ(r.err, "Real-ESRGAN CPU: " + c.message + "\n") << shown;
    // Holds also for the input with one byte too many: the end of the input is checked before any
    // pixel is written.
    EXPECT_TRUE(r.out.empty()) << shown;
  }
}

}  // namespace
}  // namespace tovi::test
