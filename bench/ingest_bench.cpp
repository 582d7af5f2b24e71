// Ingest rate of a real tovi-core service (with its bundled media worker)
// for a folder of 512x512 PNGs that carry a prompt chunk: a direct addPaths
// into a fresh library and the same folder through the import queue into
// another, beside `exiftool -j` reading the same files and the floor of the
// former road (ffprobe plus one ffmpeg per file, as many at once as the
// measure pool runs). Prints the figures, the ratios and the service's
// peak memory (VmHWM); asserts nothing.
//
//   build/bench/ingest_bench [files]      (default 2000)
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/media/measure_pool.h"
#include "core/media/media_input.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

using namespace tovi;
using namespace tovi::test;
using Clock = std::chrono::steady_clock;

namespace {

using tovi::bench::seconds_since;

double report(const char* what, int files, double seconds) {
  std::printf("%-40s %6d files %8.2f s %8.1f files/s\n", what, files, seconds, files / seconds);
  return files / seconds;
}

std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

// Distinct 512x512 PNGs (frames of a test pattern) from one ffmpeg run, each
// given a "parameters" text chunk after its header, as generators write it.
bool make_folder(const fs::path& folder, int files) {
  fs::create_directories(folder);
  const auto r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=512x512:r=25",
                              "-frames:v", std::to_string(files), (folder / "frame_%05d.png").string()},
                             {}, "", 3600);
  if (r.exit_code != 0) return false;
  for (int i = 1; i <= files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%05d.png", i);
    std::string bytes = read_file(folder / name);
    if (bytes.size() < 33) return false;
    const std::string text = "a lighthouse on a cliff at dusk, frame " + std::to_string(i) +
                             ", oil painting\nNegative prompt: blurry\nSteps: 28, Sampler: DPM++ 2M, CFG scale: 7, "
                             "Seed: " +
                             std::to_string(1000 + i) + ", Size: 512x512, Model: dreamer_v2";
    bytes.insert(33, png_chunk("tEXt", std::string("parameters") + '\0' + text));
    write_file(folder / name, bytes);
  }
  return true;
}

// The service's peak resident memory, in kB.
long vm_hwm_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void bundle_worker(const fs::path& data) {
  fs::create_directories(data / "resources/native/bin");
  fs::create_symlink(fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-media-worker",
                     data / "resources/native/bin/tovi-media-worker");
}

// The former road's floor: for each file ffprobe and one ffmpeg (the
// poster), `threads` files at once.
double old_road_seconds(const std::vector<fs::path>& paths, size_t threads) {
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
        const auto input = media_input_args(paths[i]);
        std::vector<std::string> probe{"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json"};
        probe.insert(probe.end(), input.begin(), input.end());
        run_process(probe);
        std::vector<std::string> poster{"ffmpeg", "-nostdin", "-v", "error", "-threads", "1"};
        poster.insert(poster.end(), input.begin(), input.end());
        poster.insert(poster.end(), {"-vf", "scale=480:480:force_original_aspect_ratio=decrease", "-c:v", "mjpeg",
                                     "-frames:v", "1", "-an", "-f", "image2pipe", "pipe:1"});
        run_process(poster);
      }
    });
  }
  for (auto& t : pool) t.join();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  TempDir dir;
  const fs::path folder = dir / "pngs";
  std::printf("generating %d 512x512 PNGs with prompt chunks...\n", files);
  if (!make_folder(folder, files)) {
    std::fprintf(stderr, "could not generate the files\n");
    return 1;
  }
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(folder)) paths.push_back(e.path());
  const Json add_args = Json::array({Json::array({folder.string()}), Json::object()});
  std::printf("measure pool: %zu threads\n", measure_pool_size());

  double core_rate = 0;
  {
    bundle_worker(dir / "direct");
    LibraryService lib(dir / "direct");
    const auto start = Clock::now();
    const Json reply = lib.call("addPaths", add_args, 24 * 3600 * 1000);
    const double took = seconds_since(start);
    if (!reply.contains("result")) std::fprintf(stderr, "addPaths failed: %s\n", to_compact(reply).c_str());
    core_rate =
        report("addPaths (direct, fresh library)", static_cast<int>(reply.value("result", Json::array()).size()), took);
    std::printf("  stored: %lld probed, %lld with a prompt\n",
                static_cast<long long>(lib.count("SELECT count(*) FROM assets WHERE status=1")),
                static_cast<long long>(lib.count("SELECT count(*) FROM assets WHERE ifnull(prompt,'')<>''")));
    std::printf("  service VmHWM during the add: %.1f MiB\n", vm_hwm_kb(lib.core.pid()) / 1024.0);
    const auto again = Clock::now();
    lib.call("addPaths", add_args, 24 * 3600 * 1000);
    report("addPaths again (nothing changed)", files, seconds_since(again));
  }
  {
    bundle_worker(dir / "queued");
    LibraryService lib(dir / "queued");
    const auto start = Clock::now();
    const int64_t id = lib.call("nativeQueuePaths", Json::array({"addPaths", add_args}))["result"].get<int64_t>();
    Json result;
    while (true) {
      result = lib.call("nativeImportResult", Json::array({id}));
      if (!result.contains("result") || result["result"]["done"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double took = seconds_since(start);
    if (!result.contains("result")) std::fprintf(stderr, "import failed: %s\n", to_compact(result).c_str());
    report("nativeQueuePaths (import queue)", static_cast<int>(result["result"].value("items", Json::array()).size()),
           took);
  }
  double exif_rate = 0;
  {
    const auto start = Clock::now();
    const auto r = run_process({"exiftool", "-j", "-q", folder.string()}, {}, "", 3600);
    if (r.exit_code != 0) {
      std::printf("exiftool -j: not available (%s)\n", r.err.c_str());
    } else {
      exif_rate = report("exiftool -j (same files)", files, seconds_since(start));
    }
  }
  const double old_rate =
      report("old road floor (ffprobe + ffmpeg)", files, old_road_seconds(paths, measure_pool_size()));
  if (exif_rate > 0) std::printf("ratio core / exiftool -j: %.2f\n", core_rate / exif_rate);
  std::printf("ratio core / old road floor: %.2f\n", core_rate / old_rate);
  return 0;
}
