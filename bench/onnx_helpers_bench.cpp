// The ONNX programs on the real runtime: tovi-clip frames per second for
// images and for texts with a mid-size generated model (three convolutions;
// visual indexing runs it once per image), and one tovi-vision cut-out of a
// 1024² picture, its time and peak memory.
//
//   onnx_helpers_bench [image frames] [text frames]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "tests/support/onnx_models.h"
#include "tests/support/test_support.h"

namespace {

using namespace tovi;

const std::string kBin = std::string(TOVI_BINARY_DIR) + "/native/bin/";

std::string image_frame(size_t seed) {
  std::string frame = "I";
  frame.reserve(1 + 224 * 224 * 3);
  for (size_t i = 0; i < 224 * 224 * 3; ++i) frame += static_cast<char>((i * 31 + seed * 17) % 256);
  return frame;
}

std::string text_frame(size_t seed) {
  std::string frame = "T";
  for (size_t i = 0; i < 52; ++i) {
    const uint64_t id = i < 12 ? (seed * 7 + i * 13) % 999 + 1 : 0;
    for (int b = 0; b < 8; ++b) frame += static_cast<char>((id >> (8 * b)) & 0xff);
  }
  return frame;
}

// Seconds for one tovi-clip run over `input` (the model load included).
double clip_run(const std::string& model, const std::string& input, size_t answers) {
  const auto start = std::chrono::steady_clock::now();
  const test::ProcessResult r = test::run_process({kBin + "tovi-clip", model}, {}, input, 3600);
  const double seconds = bench::seconds_since(start);
  if (r.exit_code != 0 || r.out.size() != answers * 2048) bench::fail("tovi-clip", r.err);
  return seconds;
}

// One tovi-vision cut-out with its request read from `request_file`: the
// seconds it took and its peak resident memory in KiB.
void vision_cutout(const std::string& model, const std::string& request_file) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) bench::fail("fork", "failed");
  if (pid == 0) {
    const int in = open(request_file.c_str(), O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
    const std::string program = kBin + "tovi-vision";
    execl(program.c_str(), program.c_str(), "cutout", model.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bench::fail("tovi-vision cutout", "exit status " + std::to_string(status));
  }
  std::printf("tovi-vision cutout 1024x1024: %.3f s, peak memory %.1f MiB\n", bench::seconds_since(start),
              usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t images = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const size_t texts = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  test::TempDir dir;
  const std::string failed = test::write_onnx_models(dir.path(), {"clip_bench", "cutout"});
  if (!failed.empty()) bench::fail("model generator", failed);
  const std::string clip_model = (dir / "clip_bench.onnx").string();

  std::string image_input, text_input;
  for (size_t i = 0; i < images; ++i) image_input += image_frame(i);
  for (size_t i = 0; i < texts; ++i) text_input += text_frame(i);
  const double load = clip_run(clip_model, "", 0);
  const double image_seconds = clip_run(clip_model, image_input, images) - load;
  const double text_seconds = clip_run(clip_model, text_input, texts) - load;
  std::printf("tovi-clip model load: %.3f s\n", load);
  std::printf("tovi-clip image frames: %zu in %.3f s, %.1f frames/s\n", images, image_seconds, images / image_seconds);
  std::printf("tovi-clip text frames: %zu in %.3f s, %.1f frames/s\n", texts, text_seconds, texts / text_seconds);

  const std::string request_file = (dir / "cutout.rgb").string();
  test::write_file(request_file, std::string(3 * 1024 * 1024, '\x60'));
  vision_cutout((dir / "cutout.onnx").string(), request_file);
  return 0;
}
