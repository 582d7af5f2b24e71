// A visual query over N current vectors (1,000,000 unless given): the
// scoring of the published revision as queries run it, cold (the first
// call on a fresh connection) and warm (p50, p99), beside its floor in the
// same run: the same scoring of the same vectors held in one contiguous
// array on one thread, plus the same full sort. The goal is warm within
// 1.5x the floor, with the same ids. Peak memory is the process's.
//
//   visual_query_bench [vectors] [warm runs]
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/models/clip_index.h"
#include "core/models/visual_search.h"

namespace {

using namespace tovi;
using Clock = std::chrono::steady_clock;

constexpr size_t kDims = 512;
const std::string kRevision = clip_vector_revision("0123456789abcdef0123456789abcdef01234567");

long peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

std::vector<float> unit_vector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDims);
  float sum = 0;
  for (float& x : v) {
    x = normal(random);
    sum += x * x;
  }
  for (float& x : v) x /= std::sqrt(sum);
  return v;
}

void seed(AppState& state, size_t count) {
  std::mt19937 random(11);
  if (!exec_batch(state.db, "BEGIN")) bench::fail("seed", "begin");
  for (size_t id = 1; id <= count; ++id) {
    // Statements come from the connection's cache, reset when dropped.
    auto asset =
        prepare(state.db, "INSERT INTO assets(id,path,name,kind,mtime,status,missing) VALUES(?,?,?,'image',7,1,0)");
    auto vector =
        prepare(state.db, "INSERT INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(?,?,7,?,'')");
    if (!asset || !vector) bench::fail("seed", "prepare");
    const std::string name = "a" + std::to_string(id) + ".png", path = "/bench/" + name;
    asset->bind(1, static_cast<int64_t>(id)).bind(2, path).bind(3, name);
    if (auto added = asset->run(); !added) bench::fail("seed", added.error().joined());
    const std::vector<float> v = unit_vector(random);
    vector->bind(1, static_cast<int64_t>(id)).bind(2, kRevision);
    sqlite3_bind_blob(vector->get(), 3, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
    if (auto stored = vector->run(); !stored) bench::fail("seed", stored.error().joined());
  }
  if (!exec_batch(state.db, "COMMIT")) bench::fail("seed", "commit");
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 20;
  test::TempDir dir;
  {
    AppState state = test::open_test_library(dir / "lib");
    const auto start = Clock::now();
    seed(state, count);
    std::printf("seeded %zu vectors in %.1f s\n", count, bench::seconds_since(start));
  }
  std::mt19937 random(5);
  const std::vector<float> query = unit_vector(random);

  AppState state = test::open_test_library(dir / "lib");
  auto start = Clock::now();
  auto cold = score_clip_vectors(state, kRevision, query);
  const double cold_ms = bench::ms_since(start);
  if (!cold) bench::fail("score_clip_vectors", cold.error().joined());
  std::vector<double> warm;
  for (int i = 0; i < runs; ++i) {
    start = Clock::now();
    auto scored = score_clip_vectors(state, kRevision, query);
    warm.push_back(bench::ms_since(start));
    if (!scored || scored->size() != count) bench::fail("score_clip_vectors", "warm");
  }
  const long query_peak = peak_mib();

  // The floor: the same vectors in one array, scored the same way.
  std::vector<int64_t> ids;
  std::vector<float> vectors;
  ids.reserve(count);
  vectors.reserve(count * kDims);
  {
    auto rows = prepare(state.db, "SELECT asset_id,vec FROM tovi_clip_vectors WHERE revision=?");
    rows->bind(1, kRevision);
    for (auto row = rows->step(); row && *row; row = rows->step()) {
      ids.push_back(rows->int64(0));
      const auto* blob = static_cast<const float*>(sqlite3_column_blob(rows->get(), 1));
      vectors.insert(vectors.end(), blob, blob + kDims);
    }
  }
  std::vector<double> floor;
  std::vector<ScoredAsset> floor_scored;
  for (int i = 0; i < runs; ++i) {
    start = Clock::now();
    floor_scored.clear();
    floor_scored.reserve(ids.size());
    for (size_t row = 0; row < ids.size(); ++row) {
      const float* v = vectors.data() + row * kDims;
      float score = 0.0f;
      for (size_t d = 0; d < kDims; ++d) score += v[d] * query[d];
      floor_scored.push_back(ScoredAsset{ids[row], score});
    }
    sort_scored(floor_scored);
    floor.push_back(bench::ms_since(start));
  }
  bool same = floor_scored.size() == cold->size();
  for (size_t i = 0; same && i < floor_scored.size(); ++i) same = floor_scored[i].id == (*cold)[i].id;

  const double warm_p50 = percentile(warm, 0.5), floor_p50 = percentile(floor, 0.5);
  std::printf("query over %zu vectors: cold %.1f ms, warm p50 %.1f ms, p99 %.1f ms; peak %ld MiB\n", count, cold_ms,
              warm_p50, percentile(warm, 0.99), query_peak);
  std::printf("floor (one array, one thread, full sort): p50 %.1f ms, p99 %.1f ms\n", floor_p50,
              percentile(floor, 0.99));
  std::printf("warm / floor: %.2fx (goal 1.5x); same ids: %s; top id %lld\n", warm_p50 / floor_p50,
              same ? "yes" : "NO", static_cast<long long>(cold->empty() ? -1 : (*cold)[0].id));
  return same ? 0 : 1;
}
