// A resize run over a folder of images, in this process on a real library:
// assets per second for the whole run, and how long each import holds the
// write transaction (from BEGIN IMMEDIATE to the end of COMMIT, traced on
// the connection), as p50 and p99. Every probe of an output runs before its
// transaction begins, so the hold covers the database writes and the move.
// Prints figures; asserts nothing.
//
//   build/bench/tool_runs_bench [assets=1000]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/library/ingest.h"
#include "core/service/router.h"
#include "tests/core/library/ingest_fixtures.h"

using namespace tovi;
using namespace tovi::test;
using Clock = std::chrono::steady_clock;

namespace {

struct HoldTimes {
  Clock::time_point began;
  bool open = false;
  std::vector<double> ms;
};

int trace(unsigned type, void* context, void* stmt, void*) {
  auto* holds = static_cast<HoldTimes*>(context);
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (!sql) return 0;
  const std::string text(sql);
  if (type == SQLITE_TRACE_STMT && text == "BEGIN IMMEDIATE") {
    holds->began = Clock::now();
    holds->open = true;
  } else if (type == SQLITE_TRACE_PROFILE && holds->open && (text == "COMMIT" || text == "ROLLBACK")) {
    holds->ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - holds->began).count());
    holds->open = false;
  }
  return 0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  TempDir dir;
  const fs::path media = dir / "media";
  fs::create_directories(media);
  if (run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=256x192:r=25", "-frames:v",
                   std::to_string(count), (media / "img%05d.png").string()})
          .exit_code != 0) {
    std::fprintf(stderr, "ffmpeg could not make the images\n");
    return 1;
  }
  if (!install_core_methods()) {
    std::fprintf(stderr, "the method table could not be installed\n");
    return 1;
  }
  AppState state = open_test_library(dir / "data");
  auto ids = index_paths(state, media.string(), std::nullopt);
  if (!ids || ids->size() != static_cast<size_t>(count)) {
    std::fprintf(stderr, "adding the images failed\n");
    return 1;
  }
  Json selection = Json::array();
  for (const int64_t id : *ids) selection.push_back(id);

  HoldTimes holds;
  sqlite3_trace_v2(state.db.get(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, trace, &holds);
  const auto start = Clock::now();
  const Result<Json> outcome =
      dispatch_command(state, "toolboxRun", args_of(Json::array({"resize", selection, Json{{"size", 128}}})));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_trace_v2(state.db.get(), 0, nullptr, nullptr);
  if (!outcome.ok()) {
    std::fprintf(stderr, "resize failed: %s\n", outcome.error().joined().c_str());
    return 1;
  }
  const Json& result = outcome.value();
  const size_t created = result["created"].size();
  std::printf("resize of %d assets: %zu created, %zu errors, %.2f s, %.1f assets/s\n", count, created,
              result["errors"].size(), seconds, static_cast<double>(created) / seconds);
  std::printf("import transaction hold (%zu): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", holds.ms.size(),
              percentile(holds.ms, 0.5), percentile(holds.ms, 0.99), percentile(holds.ms, 1.0));
  return 0;
}
