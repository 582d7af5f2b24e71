// Time of the list method over large synthetic libraries: seeds each with
// `tovi-core --bench-seed`, then calls the list on a read-only connection,
// as the read workers do, encoding each answer as its reply would be.
// Prints p50 and p99 per case; asserts nothing.
//
//   build/bench/list_bench [counts] [folder] [case]
//
// `counts` is a comma-separated list (default 100000,1000000). With a folder,
// each library is kept in <folder>/<count> and reused on the next run; the
// library is opened once read-write first, so that a kept library made by
// an older build gets this build's indexes and kept counts. With `case`,
// only the cases whose label contains it are timed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/library/asset_list.h"
#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "core/runtime/schema.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using tovi::bench::fail;

struct Case {
  std::string label;
  Json query;
};

// Runs a case until it has 200 samples or has used 10 s (at least 5 samples).
void time_case(AppState& state, const Case& c) {
  std::vector<double> ms;
  size_t items = 0;
  const auto budget_end = Clock::now() + std::chrono::seconds(10);
  while (ms.size() < 200 && (ms.size() < 5 || Clock::now() < budget_end)) {
    const auto start = Clock::now();
    auto answer = list_assets(state, c.query);
    if (!answer) fail(c.label, answer.error().joined());
    const std::string reply = to_compact(*answer);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    items = (*answer)["items"].size();
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("  %-34s p50 %9.2f ms  p99 %9.2f ms  (%3zu runs, %zu items)\n", c.label.c_str(), at(0.5), at(0.99),
              ms.size(), items);
}

// The process's peak resident size, from /proc.
long peak_memory_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void bench_library(long count, const fs::path& folder, const std::string& only) {
  fs::create_directories(folder / "resources");
  if (!fs::exists(folder / "library.db")) {
    std::printf("seeded %ld assets in %.1f s\n", count, tovi::bench::bench_seed(folder, count));
  }
  {
    auto writer = open_database((folder / "library.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, 10000);
    if (!writer) fail("open", writer.error().joined());
    const auto start = Clock::now();
    if (auto st = apply_library_schema(*writer); !st) fail("schema", st.error().joined());
    std::printf("schema upkeep on open: %.2f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  }
  auto conn = open_database((folder / "library.db").string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, 10000);
  if (!conn) fail("open", conn.error().joined());
  AppState state{folder, folder / "resources", std::move(conn).value()};

  std::printf("list over %ld assets\n", count);
  std::vector<Case> cases;
  const int64_t deep = std::min<int64_t>(100000, count / 2);
  for (const char* sort : {"", "name", "size", "added", "manual", "duration"}) {
    const std::string name = *sort ? sort : "mtime";
    cases.push_back({"sort " + name + ", first page", {{"limit", 200}, {"sort", sort}}});
    cases.push_back(
        {"sort " + name + ", offset " + std::to_string(deep), {{"limit", 200}, {"sort", sort}, {"offset", deep}}});
  }
  cases.push_back({"kind filter, first page", {{"limit", 200}, {"kind", "image"}}});
  cases.push_back(
      {"kind filter, offset " + std::to_string(deep), {{"limit", 200}, {"kind", "image"}, {"offset", deep}}});
  // Seeded names are bench_NNNNN: "bench_00042" is one asset, "bench_512"
  // every name whose number starts with 512 (1,100 at a million).
  cases.push_back({"text search, one hit", {{"limit", 200}, {"q", "bench_00042"}}});
  cases.push_back({"text search, ~1000 hits", {{"limit", 200}, {"q", "bench_512"}}});
  cases.push_back({"text search, CJK, 1 in 4 hit", {{"limit", 200}, {"q", "水墨"}}});
  for (const auto& c : cases)
    if (c.label.find(only) != std::string::npos) time_case(state, c);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 3 ? argv[3] : "";
  tovi::bench::for_each_count(argc, argv, "100000,1000000",
                              [&](long count, const fs::path& folder) { bench_library(count, folder, only); });
  std::printf("peak memory (VmHWM): %ld kB\n", peak_memory_kb());
  return 0;
}
