// Ingest rate of a real tovi-core service for a folder of generated PNGs:
// addPaths on the request line (one file per transaction, probed inline)
// and the same folder through the import queue (chunks probed in parallel),
// beside `exiftool -j` reading the same files in the same run. Prints
// figures; asserts nothing.
//
//   build/bench/ingest_bench [files]      (default 10000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/core/library/ingest_fixtures.h"

using namespace tovi;
using namespace tovi::test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void report(const char* what, int files, double seconds) {
  std::printf("%-34s %7d files %9.2f s %9.1f files/s\n", what, files, seconds, files / seconds);
}

// Distinct small PNGs (frames of a test pattern) from one ffmpeg run.
bool make_folder(const fs::path& folder, int files) {
  fs::create_directories(folder);
  const auto r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=160x90:r=25",
                              "-frames:v", std::to_string(files), (folder / "frame_%05d.png").string()},
                             {}, "", 3600);
  return r.exit_code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  TempDir dir;
  const fs::path folder = dir / "pngs";
  std::printf("generating %d PNGs...\n", files);
  if (!make_folder(folder, files)) {
    std::fprintf(stderr, "ffmpeg could not generate the files\n");
    return 1;
  }
  const Json add_args = Json::array({Json::array({folder.string()}), Json::object()});

  {
    LibraryService lib(dir / "direct");
    const auto start = Clock::now();
    const Json reply = lib.call("addPaths", add_args, 24 * 3600 * 1000);
    const double took = seconds_since(start);
    if (!reply.contains("result")) std::fprintf(stderr, "addPaths failed: %s\n", to_compact(reply).c_str());
    report("addPaths (direct, 1 per chunk)", static_cast<int>(reply.value("result", Json::array()).size()), took);
    const auto again = Clock::now();
    lib.call("addPaths", add_args, 24 * 3600 * 1000);
    report("addPaths again (nothing changed)", files, seconds_since(again));
  }
  {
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
    report("nativeQueuePaths (import mode)", static_cast<int>(result["result"].value("items", Json::array()).size()),
           took);
  }
  {
    const auto start = Clock::now();
    const auto r = run_process({"exiftool", "-j", "-q", folder.string()}, {}, "", 3600);
    if (r.exit_code != 0) {
      std::printf("exiftool -j: not available (%s)\n", r.err.c_str());
    } else {
      report("exiftool -j (same files)", files, seconds_since(start));
    }
  }
  return 0;
}
