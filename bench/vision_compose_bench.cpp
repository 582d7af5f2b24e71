// The CPU work of the offline image model tools outside the model itself:
// composing a 20-megapixel cut-out (every pixel sampled bilinearly from
// the 1024² mask, for each background) and a 20-megapixel erase painted
// all over (three channels from the 512² answer), in megapixels per
// second; then the size and SHA-256 check of a 200 MB model file in MB/s.
// Prints figures; asserts nothing.
//
//   build/bench/vision_compose_bench
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/toolbox/toolbox_vision.h"
#include "core/toolbox/toolbox_vision_run.h"
#include "shared/hash.h"
#include "tests/support/test_support.h"

using namespace tovi;
using namespace tovi::test;
namespace fs = std::filesystem;

namespace {

using tovi::bench::seconds_since;

constexpr int64_t kWidth = 5000;
constexpr int64_t kHeight = 4000;

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed | 1;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

}  // namespace

int main() {
  const double megapixels = static_cast<double>(kWidth * kHeight) / 1e6;
  const std::vector<uint8_t> picture = pattern(static_cast<size_t>(4 * kWidth * kHeight), 7);
  const std::vector<uint8_t> mask = pattern(1024 * 1024, 11);
  for (const auto& [name, bg] :
       {std::pair{"transparent", CutoutBackground::kTransparent}, std::pair{"white", CutoutBackground::kWhite}}) {
    std::vector<uint8_t> rgba = picture;
    const auto start = std::chrono::steady_clock::now();
    compose_cutout(rgba.data(), kWidth, kHeight, mask.data(), 1024, bg);
    const double s = seconds_since(start);
    std::printf("cut-out %s, %.0f MP: %.3f s (%.1f MP/s)\n", name, megapixels, s, megapixels / s);
  }
  {
    std::vector<uint8_t> rgba = picture;
    const std::vector<uint8_t> full_mask(static_cast<size_t>(kWidth * kHeight), 255);
    const std::vector<uint8_t> answer = pattern(512 * 512 * 3, 13);
    const auto start = std::chrono::steady_clock::now();
    compose_erase(rgba.data(), kWidth, kHeight, full_mask.data(), answer.data(), 512);
    const double s = seconds_since(start);
    std::printf("erase, all painted, %.0f MP: %.3f s (%.1f MP/s)\n", megapixels, s, megapixels / s);
  }

  TempDir dir;
  const fs::path file = dir / "model.onnx";
  const std::vector<uint8_t> weights = pattern(size_t{200} * 1000 * 1000, 17);
  write_file(file, std::string(weights.begin(), weights.end()));
  const Json entry{{"bytes", weights.size()}, {"sha256", sha256_file(file).value()}};
  const auto start = std::chrono::steady_clock::now();
  const Status verified = verify_vision_model_file(file, entry);
  const double s = seconds_since(start);
  if (!verified) tovi::bench::fail("verify_vision_model_file", verified.error().joined());
  std::printf("size and SHA-256 of a 200 MB model: %.3f s (%.0f MB/s)\n", s, 200 / s);
  return 0;
}
