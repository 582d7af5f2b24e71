// The HEIC preview as the library's preview cache makes it for every HEIC
// photo: decode_heic_preview of a 20-megapixel HEIC (tovi-heif decode, then
// ffmpeg to PNG) timed end to end, and the peak memory of tovi-heif's
// decode alone. The helper is the build's native/bin/tovi-heif; ffmpeg is
// Debian's. Prints figures; asserts nothing.
//
//   build/bench/heic_preview_bench [runs]      (default 5)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/toolbox/toolbox_heif.h"

using namespace tovi;
using namespace tovi::test;
namespace fs = std::filesystem;

namespace {

// Runs `argv` with its output to the null device and answers that one
// child's peak resident size in MiB (wait4 reports it per child), or -1.
double peak_mib(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
  const fs::path helper = fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-heif";
  TempDir dir;

  // 5000 x 4000 smooth RGBA, encoded by the helper itself.
  const int width = 5000;
  const int height = 4000;
  std::string rgba(static_cast<size_t>(width) * height * 4, '\0');
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      char* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<char>(x * 255 / width);
      p[1] = static_cast<char>(y * 255 / height);
      p[2] = static_cast<char>((x + y) % 256);
      p[3] = static_cast<char>(255);
    }
  const fs::path heic = dir / "photo.heic";
  const auto encode_start = std::chrono::steady_clock::now();
  const ProcessResult made = run_process(
      {helper.string(), "encode", std::to_string(width), std::to_string(height), "80", heic.string()}, {}, rgba, 600);
  if (made.exit_code != 0) bench::fail("tovi-heif encode", made.err);
  std::printf("encode 20 MP fixture: %.1f s, %ju bytes\n", bench::seconds_since(encode_start),
              static_cast<uintmax_t>(fs::file_size(heic)));
  rgba.clear();
  rgba.shrink_to_fit();

  // The helper's decode alone: its peak memory, then its time.
  std::printf("tovi-heif decode 20 MP: peak resident %.1f MiB\n", peak_mib({helper.string(), "decode", heic.string()}));
  std::vector<double> decode_ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult decoded = run_process({helper.string(), "decode", heic.string()}, {}, "", 600);
    decode_ms.push_back(bench::ms_since(start));
    if (decoded.exit_code != 0) bench::fail("tovi-heif decode", decoded.err);
  }
  std::sort(decode_ms.begin(), decode_ms.end());
  std::printf("tovi-heif decode 20 MP: median %.0f ms, slowest %.0f ms\n", decode_ms[decode_ms.size() / 2],
              decode_ms.back());

  // The whole preview, as the cache asks for it.
  AppState state{dir / "data", TOVI_BINARY_DIR, Connection()};
  fs::create_directories(state.data_dir);
  std::vector<double> preview_ms;
  for (int i = 0; i < runs; ++i) {
    const fs::path png = dir / ("preview-" + std::to_string(i) + ".png");
    const auto start = std::chrono::steady_clock::now();
    const Status done = decode_heic_preview(state, heic, png);
    preview_ms.push_back(bench::ms_since(start));
    if (!done) bench::fail("decode_heic_preview", done.error().joined());
    fs::remove(png);
  }
  std::sort(preview_ms.begin(), preview_ms.end());
  std::printf("decode_heic_preview 20 MP: median %.0f ms, slowest %.0f ms\n", preview_ms[preview_ms.size() / 2],
              preview_ms.back());
  return 0;
}
