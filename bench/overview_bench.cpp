// Costs of the library overview through a running tovi-core: `stats` on a
// library seeded with `--bench-seed` (default 1,000,000 assets) and
// `systemInfo` with a thumbs folder of many small files (default 300,000).
// Prints figures; asserts nothing.
//
//   build/bench/overview_bench [assets] [thumbnails]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/core/library/ingest_fixtures.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using tovi::bench::ms_since;

// Median time of `runs` calls of a method, and its last answer.
double median_call_ms(test::CoreSession& core, const std::string& method, int runs, Json& answer) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    core.send_line(to_compact(Json{{"id", i}, {"method", method}, {"args", Json::array()}}));
    const std::string line = core.read_line(600000);
    times.push_back(ms_since(start));
    auto reply = parse_json(line);
    if (!reply || !reply->contains("result")) {
      std::fprintf(stderr, "%s failed: %s\n", method.c_str(), line.c_str());
      std::exit(1);
    }
    answer = (*reply)["result"];
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long assets = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long thumbs = argc > 2 ? std::atol(argv[2]) : 300000;
  test::TempDir temp;
  const fs::path folder = temp.path();

  std::printf("--bench-seed %ld: %.1f s\n", assets, tovi::bench::bench_seed(folder, assets));

  // Thumbnails of about 6 KiB in 256 sub-folders, the size the page's grid uses.
  auto start = Clock::now();
  const std::string bytes(6000, 't');
  for (long n = 0; n < thumbs; ++n) {
    const fs::path sub = folder / "thumbs" / std::to_string(n % 256);
    if (n < 256) fs::create_directories(sub);
    std::ofstream(sub / (std::to_string(n) + ".webp"), std::ios::binary) << bytes;
  }
  std::printf("%ld thumbnails written: %.1f s\n\n", thumbs, ms_since(start) / 1000);

  test::CoreSession core(folder);
  Json answer;
  // The first call also waits for start-up.
  median_call_ms(core, "version", 1, answer);

  const double stats_ms = median_call_ms(core, "stats", 5, answer);
  std::printf("stats (median of 5): %.1f ms  all=%lld projects=%zu sources=%zu\n", stats_ms,
              static_cast<long long>(answer.value("all", int64_t{0})), answer["projects"].size(),
              answer["sources"].size());
  const double info_ms = median_call_ms(core, "systemInfo", 3, answer);
  std::printf("systemInfo (median of 3): %.1f ms  thumbsBytes=%llu assetsCount=%lld ftsCount=%lld ffmpeg=%s\n", info_ms,
              static_cast<unsigned long long>(answer.value("thumbsBytes", uint64_t{0})),
              static_cast<long long>(answer.value("assetsCount", int64_t{0})),
              static_cast<long long>(answer.value("ftsCount", int64_t{0})),
              answer.value("ffmpeg", std::string()).c_str());
  core.finish();
  return 0;
}
