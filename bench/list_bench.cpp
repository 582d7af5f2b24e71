// Time of the list method over large synthetic libraries: seeds each with
// `tovi-core --bench-seed`, then calls the list on a read-only connection,
// as the read workers do, encoding each answer as its reply would be.
// Prints p50 and p99 per case; asserts nothing.
//
//   build/bench/list_bench [counts] [folder]
//
// `counts` is a comma-separated list (default 100000,1000000). With a folder,
// each library is kept in <folder>/<count> and reused on the next run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/library/asset_list.h"
#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

struct Case {
  const char* label;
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
  std::printf("  %-34s p50 %9.2f ms  p99 %9.2f ms  (%3zu runs, %zu items)\n", c.label, at(0.5), at(0.99), ms.size(),
              items);
}

void bench_library(long count, const fs::path& folder) {
  fs::create_directories(folder / "resources");
  if (!fs::exists(folder / "library.db")) {
    const auto start = Clock::now();
    auto r = test::run_process({TOVI_CORE_EXE, "--bench-seed", std::to_string(count)}, test::core_env(folder), "",
                               24 * 3600);
    if (r.exit_code != 0) fail("--bench-seed", r.err);
    std::printf("seeded %ld assets in %.1f s\n", count,
                std::chrono::duration<double>(Clock::now() - start).count());
  }
  auto conn = open_database((folder / "library.db").string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, 10000);
  if (!conn) fail("open", conn.error().joined());
  AppState state{folder, folder / "resources", std::move(conn).value()};

  std::printf("list over %ld assets\n", count);
  const std::vector<Case> cases = {
      {"first page (200)", {{"limit", 200}}},
      {"sort mtime, page 200", {{"limit", 200}, {"sort", "mtime"}}},
      {"sort name, page 200", {{"limit", 200}, {"sort", "name"}}},
      {"sort size, page 200", {{"limit", 200}, {"sort", "size"}}},
      {"sort added, page 200", {{"limit", 200}, {"sort", "added"}}},
      {"sort manual, page 200", {{"limit", 200}, {"sort", "manual"}}},
      {"sort duration, page 200", {{"limit", 200}, {"sort", "duration"}}},
      {"kind filter, page 200", {{"limit", 200}, {"kind", "image"}}},
      {"page 200 at offset 50000", {{"limit", 200}, {"offset", 50000}}},
      {"text search, one hit", {{"limit", 200}, {"q", "bench_00042"}}},
      {"text search, CJK, 1 in 4 hit", {{"limit", 200}, {"q", "水墨"}}},
  };
  for (const auto& c : cases) time_case(state, c);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> counts;
  std::stringstream list(argc > 1 ? argv[1] : "100000,1000000");
  for (std::string item; std::getline(list, item, ',');) counts.push_back(std::atol(item.c_str()));
  for (long count : counts) {
    if (count <= 0) fail("count", "must be positive");
    std::unique_ptr<test::TempDir> temp;
    fs::path folder;
    if (argc > 2) {
      folder = fs::path(argv[2]) / std::to_string(count);
    } else {
      temp = std::make_unique<test::TempDir>();
      folder = temp->path();
    }
    bench_library(count, folder);
  }
  return 0;
}
