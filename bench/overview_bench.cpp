// Costs of the library overview through a running tovi-core: `stats` on a
// library seeded with `--bench-seed` (default 1,000,000 assets), with ten
// folder sources, half the assets in twenty projects, a third tagged and
// one in fifty archived, as min / p50 / p99 of 200 calls; and `systemInfo`
// with a thumbs folder of many small files (default 300,000). Prints
// figures; asserts nothing.
//
//   build/bench/overview_bench [assets] [thumbnails] [a library folder seeded with that many]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/runtime/db.h"
#include "tests/core/library/ingest_fixtures.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using tovi::bench::load_average;

using tovi::bench::ms_since;

// Every time of `runs` calls of a method, sorted, and its last answer.
std::vector<double> call_times_ms(test::CoreSession& core, const std::string& method, int runs, Json& answer) {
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
  return times;
}

double median_call_ms(test::CoreSession& core, const std::string& method, int runs, Json& answer) {
  const std::vector<double> times = call_times_ms(core, method, runs, answer);
  return times[times.size() / 2];
}

// Sources, projects, tags and archived assets over the seeded rows, written
// as the library's own writes are, so that the kept counts follow them.
void spread_over_folders(const fs::path& folder, long assets) {
  auto db = open_database((folder / "library.db").string(), SQLITE_OPEN_READWRITE, 60000);
  if (!db) tovi::bench::fail("open", db.error().message);
  const std::string sql =
      "BEGIN IMMEDIATE;"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<9) "
      "INSERT OR IGNORE INTO sources(path,kind) SELECT '/bench/source-'||i,'folder' FROM k;"
      "UPDATE assets SET source_id=(SELECT id FROM sources WHERE path='/bench/source-'||(assets.id % 10));"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<19) "
      "INSERT OR IGNORE INTO projects(name) SELECT 'project '||i FROM k;"
      "INSERT OR IGNORE INTO asset_projects SELECT a.id,(SELECT id FROM projects WHERE name='project '||(a.id % 20)) "
      "FROM assets a WHERE a.id % 2=0;"
      "INSERT OR IGNORE INTO tags(name) VALUES('bench');"
      "INSERT OR IGNORE INTO asset_tags SELECT id,(SELECT id FROM tags WHERE name='bench') FROM assets WHERE id % 3=0;"
      "UPDATE assets SET archived=1 WHERE id % 50=0;"
      "COMMIT;";
  const auto start = Clock::now();
  if (auto done = exec_batch(*db, sql); !done) tovi::bench::fail("spread", done.error().message);
  std::printf("sources, projects, tags and archived rows over %ld assets: %.1f s\n", assets, ms_since(start) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const long assets = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long thumbs = argc > 2 ? std::atol(argv[2]) : 300000;
  test::TempDir temp;
  const fs::path folder = temp.path();

  if (argc > 3) {
    // A library seeded before with --bench-seed <assets>: a copy of its file.
    fs::copy_file(fs::path(argv[3]) / "library.db", folder / "library.db");
    std::printf("copied the seeded library of %s\n", argv[3]);
  } else {
    std::printf("--bench-seed %ld: %.1f s\n", assets, tovi::bench::bench_seed(folder, assets));
  }
  spread_over_folders(folder, assets);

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

  std::printf("load before: %s\n", load_average().c_str());
  const std::vector<double> stats = call_times_ms(core, "stats", 200, answer);
  std::printf("load after: %s\n", load_average().c_str());
  std::printf(
      "stats (200 calls): min %.2f / p50 %.2f / p99 %.2f ms  all=%lld inbox=%lld untagged=%lld "
      "archived=%lld projects=%zu sources=%zu\n",
      stats.front(), stats[stats.size() / 2], stats[stats.size() * 99 / 100],
      static_cast<long long>(answer.value("all", int64_t{0})),
      static_cast<long long>(answer.value("inbox", int64_t{0})),
      static_cast<long long>(answer.value("untagged", int64_t{0})),
      static_cast<long long>(answer.value("archived", int64_t{0})), answer["projects"].size(),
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
