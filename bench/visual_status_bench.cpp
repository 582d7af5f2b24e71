// aiStatus over a library of N synthetic assets (1,000,000 unless given;
// tovi-core --bench-seed), half of its pictures and videos embedded:
// the status as the page polls it, with its two counts (kept by triggers).
// Goal: p50 under 20 ms. The counts are checked against a count of the rows.
//
//   visual_status_bench [assets] [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/models/clip_index.h"
#include "core/models/visual_ai.h"
#include "shared/model_pins.h"

// Seeds a library, fills in vectors for half its media, then times repeated visual_ai_status calls
// and recounts the same rows with plain SQL. A disagreement between the two counts sets the exit
// code to 1; missing the time goal is merely printed.
int main(int argc, char** argv) {
  using namespace tovi;
  const long count = argc > 1 ? std::stol(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 20;
  test::TempDir dir;
  const double seeded = bench::bench_seed(dir.path(), count);
  std::printf("seeded %ld assets in %.1f s\n", count, seeded);

  // The build's own helper answers the probe; the pins only need values.
  const std::string pin = R"({"bytes":1,"sha256":")" + std::string(64, 'a') + R"("})";
  ::setenv(
      "TOVI_TEST_MODEL_PINS",
      (R"({"models":{"chinese-clip":{"onnx/model_quantized.onnx":)" + pin + R"(,"vocab.txt":)" + pin + "}}}").c_str(),
      1);
  auto conn = open_database((dir / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
  if (!conn) bench::fail("open", conn.error().joined());
  AppState state{dir.path(), TOVI_BINARY_DIR, std::move(*conn)};
  const std::string vectors = clip_vector_revision(std::string(CLIP_MODEL_REVISION));
  const std::string fill = "INSERT INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) SELECT id,'" + vectors +
                           "',mtime,zeroblob(2048),'' FROM assets WHERE kind IN ('image','video') AND id%2=0;"
                           "INSERT OR REPLACE INTO settings(key,value) VALUES('ai','true');";
  if (!exec_batch(state.db, fill)) bench::fail("vectors", "insert");

  std::vector<double> times;
  Json last;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto status = visual_ai_status(state);
    // The time is taken before the result is checked or copied into `last`, so the sample covers
    // the call alone.
    times.push_back(bench::ms_since(start));
    if (!status) bench::fail("visual_ai_status", status.error().joined());
    last = *status;
  }
  std::sort(times.begin(), times.end());
  const auto start = std::chrono::steady_clock::now();
  auto done = query_count(
      state.db,
      "SELECT COUNT(*) FROM tovi_clip_vectors e JOIN assets a ON a.id=e.asset_id WHERE e.revision='" + vectors +
          "' AND e.mtime=a.mtime AND e.vec IS NOT NULL AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video')");
  auto todo = query_count(
      state.db, "SELECT COUNT(*) FROM assets a LEFT JOIN tovi_clip_vectors e ON e.asset_id=a.id AND e.revision='" +
                    vectors +
                    "' WHERE a.missing=0 AND a.status=1 AND a.kind IN ('image','video') AND (e.asset_id IS NULL OR "
                    "e.mtime!=a.mtime)");
  const double counted_ms = bench::ms_since(start);
  if (!done || !todo) bench::fail("count", "rows");
  // A missing field reads as -1, which no COUNT can equal, so it shows up as a disagreement.
  const bool same = *done == last.value("done", int64_t{-1}) && *todo == last.value("todo", int64_t{-1});
  std::printf(
      "aiStatus over %ld assets: done %lld, todo %lld; min %.1f ms, p50 %.1f ms, max %.1f ms "
      "(goal p50 < 20 ms)\n",
      count, static_cast<long long>(last.value("done", int64_t{-1})),
      static_cast<long long>(last.value("todo", int64_t{-1})), times.front(), times[times.size() / 2], times.back());
  std::printf("the same counts from the rows: %.1f ms; kept counts agree: %s\n", counted_ms, same ? "yes" : "NO");
  return same ? 0 : 1;
}
