// A visual query over N current vectors (1,000,000 unless given), in a
// temporary folder whose disk use is printed: the best 120 as an image
// query asks for them, cold (the vectors read from the database into
// memory) and warm (min, p50, p99 over the runs, the kept vectors reused),
// beside its floor in the same run: a flat SIMD dot-product scan of the
// same matrix held in one contiguous array (AVX2 with fused multiply-adds,
// one thread), keeping the best 120 in a bounded heap. The goal is warm
// within 1.5x the floor. The row-by-row scoring with a full sort (the road
// the kept vectors replace) runs once, and both roads' best ids and scores
// must be the same. Peak memory is the process's.
//
//   visual_query_bench [vectors] [warm runs]
#include <sys/resource.h>

#include <immintrin.h>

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

// One row's dot product, eight lanes and four accumulators at a time.
__attribute__((target("avx2,fma"))) float simd_dot(const float* v, const float* q) {
  __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps(), c = _mm256_setzero_ps(), d = _mm256_setzero_ps();
  for (size_t i = 0; i < kDims; i += 32) {
    a = _mm256_fmadd_ps(_mm256_loadu_ps(v + i), _mm256_loadu_ps(q + i), a);
    b = _mm256_fmadd_ps(_mm256_loadu_ps(v + i + 8), _mm256_loadu_ps(q + i + 8), b);
    c = _mm256_fmadd_ps(_mm256_loadu_ps(v + i + 16), _mm256_loadu_ps(q + i + 16), c);
    d = _mm256_fmadd_ps(_mm256_loadu_ps(v + i + 24), _mm256_loadu_ps(q + i + 24), d);
  }
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// The floor: every row scored, the best `limit` kept in a heap.
std::vector<ScoredAsset> floor_scan(const std::vector<float>& vectors, const std::vector<int64_t>& ids,
                                    const std::vector<float>& query, size_t limit) {
  const auto worse = [](const ScoredAsset& a, const ScoredAsset& b) { return a.score > b.score; };
  std::vector<ScoredAsset> heap;
  heap.reserve(limit + 1);
  for (size_t row = 0; row < ids.size(); ++row) {
    const float score = simd_dot(vectors.data() + row * kDims, query.data());
    if (heap.size() == limit && !(score > heap.front().score)) continue;
    heap.push_back(ScoredAsset{ids[row], score});
    std::push_heap(heap.begin(), heap.end(), worse);
    if (heap.size() > limit) {
      std::pop_heap(heap.begin(), heap.end(), worse);
      heap.pop_back();
    }
  }
  sort_scored(heap);
  return heap;
}

uintmax_t disk_use(const std::filesystem::path& folder) {
  uintmax_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 20;
  constexpr size_t kBest = 120;
  test::TempDir dir;
  {
    AppState state = test::open_test_library(dir / "lib");
    const auto start = Clock::now();
    seed(state, count);
    std::printf("seeded %zu vectors in %.1f s; temporary folder %s uses %.2f GB\n", count, bench::seconds_since(start),
                dir.path().c_str(), static_cast<double>(disk_use(dir.path())) / 1e9);
  }
  std::mt19937 random(5);
  const std::vector<float> query = unit_vector(random);

  AppState state = test::open_test_library(dir / "lib");
  auto start = Clock::now();
  auto cold = best_clip_vectors(state, kRevision, query, kBest);
  const double cold_ms = bench::ms_since(start);
  if (!cold) bench::fail("best_clip_vectors", cold.error().joined());
  std::vector<double> warm;
  for (int i = 0; i < runs; ++i) {
    start = Clock::now();
    auto best = best_clip_vectors(state, kRevision, query, kBest);
    warm.push_back(bench::ms_since(start));
    if (!best || best->size() != std::min(count, kBest)) bench::fail("best_clip_vectors", "warm");
  }
  const long query_peak = peak_mib();

  start = Clock::now();
  auto rows = score_clip_vectors(state, kRevision, query);
  const double rows_ms = bench::ms_since(start);
  if (!rows) bench::fail("score_clip_vectors", rows.error().joined());
  bool same = rows->size() == count;
  for (size_t i = 0; same && i < cold->size(); ++i)
    same = (*rows)[i].id == (*cold)[i].id &&
           std::bit_cast<uint32_t>((*rows)[i].score) == std::bit_cast<uint32_t>((*cold)[i].score);
  rows->clear();
  rows->shrink_to_fit();

  // The floor's matrix: the same vectors in one row-major array.
  std::vector<int64_t> ids;
  std::vector<float> vectors;
  ids.reserve(count);
  vectors.reserve(count * kDims);
  {
    auto read = prepare(state.db, "SELECT asset_id,vec FROM tovi_clip_vectors WHERE revision=?");
    read->bind(1, kRevision);
    for (auto row = read->step(); row && *row; row = read->step()) {
      ids.push_back(read->int64(0));
      const auto* blob = static_cast<const float*>(sqlite3_column_blob(read->get(), 1));
      vectors.insert(vectors.end(), blob, blob + kDims);
    }
  }
  std::vector<double> floor;
  std::vector<ScoredAsset> floor_best;
  for (int i = 0; i < runs; ++i) {
    start = Clock::now();
    floor_best = floor_scan(vectors, ids, query, kBest);
    floor.push_back(bench::ms_since(start));
  }
  // The floor sums in another order, so its scores differ in the last bits;
  // its ids show both scan the same vectors.
  size_t shared_ids = 0;
  for (size_t i = 0; i < floor_best.size() && i < cold->size(); ++i) shared_ids += floor_best[i].id == (*cold)[i].id;

  const double warm_min = *std::min_element(warm.begin(), warm.end());
  const double floor_min = *std::min_element(floor.begin(), floor.end());
  const double warm_p50 = percentile(warm, 0.5), floor_p50 = percentile(floor, 0.5);
  std::printf("best %zu of %zu vectors: cold %.1f ms, warm min %.1f ms, p50 %.1f ms, p99 %.1f ms; peak %ld MiB\n",
              kBest, count, cold_ms, warm_min, warm_p50, percentile(warm, 0.99), query_peak);
  std::printf("floor (flat SIMD scan of one array, one thread, bounded heap): min %.1f ms, p50 %.1f ms, p99 %.1f ms\n",
              floor_min, floor_p50, percentile(floor, 0.99));
  std::printf("row-by-row scoring with a full sort (the road replaced): %.1f ms\n", rows_ms);
  std::printf(
      "warm / floor: min %.2fx, p50 %.2fx (goal 1.5x); same ids and scores as row by row: %s; "
      "floor's order shared at %zu of %zu places; top id %lld\n",
      warm_min / floor_min, warm_p50 / floor_p50, same ? "yes" : "NO", shared_ids, cold->size(),
      static_cast<long long>(cold->empty() ? -1 : (*cold)[0].id));
  return same ? 0 : 1;
}
