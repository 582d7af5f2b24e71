// The CPU upscaler's network kernels on one tile: the time of one padded
// tile (tile edge + 2 × 10 border pixels) through a network shaped like
// realesrgan-x4plus (23 dense residual blocks, 64 features, 32 growth
// channels) and one shaped like realesr-animevideov3-x4 (16 convolutions
// of 64 features with PReLU, a ×4 pixel shuffle), with synthetic weights,
// on 1 to 4 threads; and the output pixels per second.
//
//   esrgan_cpu_bench [tile edge, default 128] [network: x4plus | animevideov3 | both]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "helpers/tovi-esrgan-cpu/ncnn_net.h"

namespace {

using tovi::esrgan::Layer;
using tovi::esrgan::LayerKind;
using tovi::esrgan::Mat;
using tovi::esrgan::Net;

// Builds the structure text one layer at a time, naming blobs b0, b1, ...
struct ParamText {
  std::string lines;
  int layers = 0;
  int blobs = 0;

  std::string add(const std::string& type, const std::vector<std::string>& bottoms, int tops, const std::string& params,
                  std::vector<std::string>* names = nullptr) {
    std::string line =
        type + " l" + std::to_string(layers++) + " " + std::to_string(bottoms.size()) + " " + std::to_string(tops);
    for (const auto& b : bottoms) line += " " + b;
    std::string first;
    for (int t = 0; t < tops; ++t) {
      const std::string name = "b" + std::to_string(blobs++);
      line += " " + name;
      if (t == 0) first = name;
      if (names) names->push_back(name);
    }
    lines += line + " " + params + "\n";
    return first;
  }
  std::string conv(const std::string& in, int inc, int outc, bool leaky) {
    return add("Convolution", {in}, 1,
               "0=" + std::to_string(outc) + " 1=3 4=1 5=1 6=" + std::to_string(outc * inc * 9) +
                   (leaky ? " 9=2 -23310=1,2.000000e-01" : ""));
  }
  std::string text() const { return "7767517\n" + std::to_string(layers) + " " + std::to_string(blobs) + "\n" + lines; }
};

// A dense block: five convolutions, each over the block's input and every
// feature grown before it, the last one scaled by 0.2 and added to the
// block's input.
std::string dense_block(ParamText& p, const std::string& x) {
  std::vector<std::string> xs;  // one copy per use: five convolutions, the residual
  p.add("Split", {x}, 6, "", &xs);
  std::vector<std::vector<std::string>> grown;  // copies of feature j for convolutions j + 1 .. 5
  std::string out;
  for (int k = 1; k <= 5; ++k) {
    std::vector<std::string> parts = {xs[size_t(k - 1)]};
    for (int j = 1; j < k; ++j) parts.push_back(grown[size_t(j - 1)][size_t(k - j - 1)]);
    const int channels = 64 + 32 * (k - 1);
    const std::string in = parts.size() == 1 ? parts[0] : p.add("Concat", parts, 1, "0=0");
    if (k == 5) {
      out = p.conv(in, channels, 64, false);
      break;
    }
    const std::string feature = p.conv(in, channels, 32, true);
    grown.emplace_back();
    p.add("Split", {feature}, 5 - k, "", &grown.back());
  }
  const std::string scaled = p.add("BinaryOp", {out}, 1, "0=2 1=1 2=2.000000e-01");
  return p.add("BinaryOp", {scaled, xs[5]}, 1, "0=0");
}

std::string x4plus_text() {
  ParamText p;
  const std::string data = "data";
  p.lines += "Input in 0 1 data 0=0 1=0 2=3\n";
  p.layers = 1;
  p.blobs = 1;
  std::vector<std::string> trunk;
  const std::string first = p.conv(data, 3, 64, false);
  p.add("Split", {first}, 2, "", &trunk);
  std::string x = trunk[0];
  for (int block = 0; block < 23; ++block) {
    std::vector<std::string> keep;
    p.add("Split", {x}, 2, "", &keep);
    std::string y = keep[0];
    for (int r = 0; r < 3; ++r) y = dense_block(p, y);
    const std::string scaled = p.add("BinaryOp", {y}, 1, "0=2 1=1 2=2.000000e-01");
    x = p.add("BinaryOp", {scaled, keep[1]}, 1, "0=0");
  }
  const std::string body = p.conv(x, 64, 64, false);
  std::string feat = p.add("BinaryOp", {body, trunk[1]}, 1, "0=0");
  for (int up = 0; up < 2; ++up) {
    const std::string big = p.add("Interp", {feat}, 1, "0=1 1=2.0 2=2.0");
    feat = p.conv(big, 64, 64, true);
  }
  const std::string hr = p.conv(feat, 64, 64, true);
  const std::string last = p.conv(hr, 64, 3, false);
  p.lines.replace(p.lines.rfind(last), last.size(), "output");
  return p.text();
}

std::string animevideov3_text() {
  ParamText p;
  p.lines += "Input in 0 1 data 0=0 1=0 2=3\n";
  p.layers = 1;
  p.blobs = 1;
  std::vector<std::string> input;
  p.add("Split", {"data"}, 2, "", &input);
  std::string x = p.conv(input[0], 3, 64, false);
  x = p.add("PReLU", {x}, 1, "0=64");
  for (int k = 0; k < 16; ++k) x = p.add("PReLU", {p.conv(x, 64, 64, false)}, 1, "0=64");
  x = p.conv(x, 64, 48, false);
  x = p.add("PixelShuffle", {x}, 1, "0=4");
  const std::string base = p.add("Interp", {input[1]}, 1, "0=1 1=4.0 2=4.0");
  const std::string out = p.add("BinaryOp", {x, base}, 1, "0=0");
  p.lines.replace(p.lines.rfind(out), out.size(), "output");
  return p.text();
}

// Small weights that keep the activations bounded.
void fill_weights(Net& net) {
  for (Layer& layer : net.layers) {
    if (layer.kind == LayerKind::kConvolution) {
      layer.weights.resize(size_t(layer.weight_data_size));
      for (size_t i = 0; i < layer.weights.size(); ++i) layer.weights[i] = float(int(i * 7 % 13) - 6) / 600.f;
      layer.bias.assign(size_t(layer.num_output), 0.01f);
    } else if (layer.kind == LayerKind::kPReLU) {
      layer.weights.assign(size_t(layer.num_slope), 0.25f);
    }
  }
}

void bench_network(const char* name, const std::string& text, int tile) {
  auto net = tovi::esrgan::parse_param(text);
  if (!net) tovi::bench::fail(name, net.error().message);
  fill_weights(*net);
  const int side = tile + 20;
  Mat input(side, side, 3);
  for (size_t i = 0; i < input.data.size(); ++i) input.data[i] = float(i % 251) / 251.f;
  for (int threads = 1; threads <= 4; ++threads) {
    const auto start = std::chrono::steady_clock::now();
    auto out = tovi::esrgan::run_net(*net, "data", input, "output", threads);
    const double seconds = tovi::bench::seconds_since(start);
    if (!out) tovi::bench::fail(name, out.error().message);
    const double pixels = double(tile) * tile * 16;  // the tile's share of the ×4 output
    std::printf("%-14s tile %d  threads %d  %8.2f s/tile  %10.0f output px/s\n", name, tile, threads, seconds,
                pixels / seconds);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int tile = argc > 1 ? std::atoi(argv[1]) : 128;
  const std::string which = argc > 2 ? argv[2] : "both";
  if (tile < 32 || tile > 256) tovi::bench::fail("tile", "must be 32..256");
  if (which == "animevideov3" || which == "both") bench_network("animevideov3", animevideov3_text(), tile);
  if (which == "x4plus" || which == "both") bench_network("x4plus", x4plus_text(), tile);
  return 0;
}
