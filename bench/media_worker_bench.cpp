// Files per second of the resident media worker (one process, one request
// line per file) against the former per-file programs for the same work:
// ffprobe, the ffmpeg poster, the ffmpeg colour pixel and the ffmpeg visual
// print, run through the core's own probe_media, poster_colour and
// poster_print_pixels. Over generated 512x512 PNGs, one file at a time on
// one thread each. Prints figures; asserts nothing.
//
//   build/bench/media_worker_bench [files]      (default 200)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "bench/bench_support.h"
#include "core/library/classify.h"
#include "core/library/duplicates.h"
#include "core/media/media_probe.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

using namespace tovi;
using namespace tovi::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using tovi::bench::seconds_since;

void report(const char* what, int files, double seconds) {
  std::printf("%-40s %6d files %8.2f s %8.1f files/s\n", what, files, seconds, files / seconds);
}

std::string frame_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%05d.png", i);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int files = argc > 1 ? std::atoi(argv[1]) : 200;
  TempDir dir;
  const fs::path folder = dir / "pngs";
  const fs::path posters = dir / "posters";
  const fs::path resources = dir / "resources";  // empty: the programs on PATH
  fs::create_directories(folder);
  fs::create_directories(posters);
  fs::create_directories(resources);
  std::printf("generating %d PNGs of 512x512...\n", files);
  const auto made =
      run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=512x512:r=25", "-frames:v",
                   std::to_string(files), "-start_number", "1", (folder / "frame_%05d.png").string()},
                  {}, "", 3600);
  if (made.exit_code != 0) {
    std::fprintf(stderr, "ffmpeg could not generate the files: %s\n", made.err.c_str());
    return 1;
  }

  std::string requests;
  for (int i = 1; i <= files; ++i) {
    requests += Json{{"id", i},
                     {"path", (folder / frame_name(i)).string()},
                     {"kind", "image"},
                     {"poster", (posters / (frame_name(i) + ".jpg")).string()}}
                    .dump() +
                "\n";
  }
  auto start = Clock::now();
  const auto worker = run_process({std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-media-worker"}, {}, requests, 3600);
  const double worker_seconds = seconds_since(start);
  int worker_good = 0;
  std::istringstream lines(worker.out);
  for (std::string line; std::getline(lines, line);) {
    const Json answer = Json::parse(line, nullptr, false);
    worker_good += answer.is_object() && answer.value("print", Json()).is_string();
  }
  report("worker (probe, poster, colour, print)", files, worker_seconds);

  start = Clock::now();
  int old_good = 0;
  for (int i = 1; i <= files; ++i) {
    const ProbeResult probe = probe_media(resources, folder / frame_name(i), "image", std::nullopt);
    if (!probe.poster) continue;
    const auto colour = poster_colour(resources, *probe.poster);
    const auto print = poster_print_pixels(resources, *probe.poster);
    old_good += colour && *colour && print;
  }
  const double old_seconds = seconds_since(start);
  report("ffprobe + 3 ffmpeg runs", files, old_seconds);
  std::printf("complete answers: worker %d, programs %d; speed-up %.1fx\n", worker_good, old_good,
              old_seconds / worker_seconds);
  return 0;
}
