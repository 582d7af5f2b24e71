// Time of speechQuery over large transcripts: seeds a library with
// `tovi-core --bench-seed` (one asset per ten passages), gives every asset
// a current transcript of ten passages, then runs the speechQuery handler
// on a read-only connection, as the read workers do, encoding each answer
// as its reply would be. Prints p50 and p99 per case; asserts nothing.
//
//   build/bench/speech_query_bench [passage counts] [folder]
//
// `passage counts` is a comma-separated list (default 100000,1000000). With
// a folder, each library is kept in <folder>/<count> and reused.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "core/runtime/method_table.h"
#include "core/speech/speech.h"
#include "shared/json.h"
#include "shared/model_pins.h"
#include "tests/support/test_support.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using tovi::bench::fail;

constexpr long kPassagesPerAsset = 10;

// Ten passages per asset, their stamp current for the asset's file, built
// in SQL: "第N段 <word> …" where the word cycles through a small vocabulary
// and one passage in 10,000 says "稀有词".
void seed_passages(const fs::path& folder) {
  auto db = open_database((folder / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
  if (!db) fail("open", db.error().joined());
  const auto start = Clock::now();
  const std::string sql = R"sql(
BEGIN;
INSERT INTO tovi_passages(asset,offset,stop,body)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<9)
  SELECT a.id, n.i*20.0, n.i*20.0+19.5,
         '第' || n.i || '段 ' ||
         CASE (a.id*10+n.i) % 4 WHEN 0 THEN 'hello everyone welcome back'
                                 WHEN 1 THEN '今天我们来聊一聊画面构图'
                                 WHEN 2 THEN 'the lighting in this scene is soft'
                                 ELSE '下一个镜头切换到远景' END ||
         CASE WHEN (a.id*10+n.i) % 10000 = 7 THEN ' 稀有词' ELSE '' END
  FROM assets a, n;
INSERT OR REPLACE INTO tovi_speech_meta(asset,stamp,error)
  SELECT id, size||':'||mtime||':)sql" +
                          std::string(kSpeechCheckpointRevision) + R"sql(', NULL FROM assets;
COMMIT;
)sql";
  if (auto st = exec_batch(*db, sql); !st) fail("seed passages", st.error().joined());
  std::printf("seeded passages in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
}

void time_case(AppState& state, const MethodRow& row, const std::string& label, const std::string& text) {
  std::vector<double> ms;
  size_t hits = 0;
  const auto budget_end = Clock::now() + std::chrono::seconds(10);
  while (ms.size() < 200 && (ms.size() < 5 || Clock::now() < budget_end)) {
    const auto start = Clock::now();
    Result<Json> answer = row.run(state, row, JsonArgs{text});
    if (!answer.ok()) fail(label, answer.error().joined());
    const std::string reply = to_compact(answer.value());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    hits = answer.value().size();
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("  %-30s p50 %9.2f ms  p99 %9.2f ms  (%3zu runs, %zu hits)\n", label.c_str(), at(0.5), at(0.99),
              ms.size(), hits);
}

void bench_library(long passages, const fs::path& folder) {
  fs::create_directories(folder / "resources");
  if (!fs::exists(folder / "library.db")) {
    const long assets = std::max(1L, passages / kPassagesPerAsset);
    std::printf("seeded %ld assets in %.1f s\n", assets, tovi::bench::bench_seed(folder, assets));
    seed_passages(folder);
  }
  auto conn = open_database((folder / "library.db").string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, 10000);
  if (!conn) fail("open", conn.error().joined());
  AppState state{folder, folder / "resources", std::move(conn).value()};
  const MethodRow* row = find_row(speech_methods(), "speechQuery");
  if (!row) fail("speechQuery", "no row");
  std::printf("speechQuery over %ld passages\n", passages);
  time_case(state, *row, "common word, 150 hits", "hello");
  time_case(state, *row, "CJK phrase, 150 hits", "画面构图");
  time_case(state, *row, "rare word", "稀有词");
  time_case(state, *row, "no match", "不存在的词语");
}

}  // namespace

int main(int argc, char** argv) {
  tovi::bench::for_each_count(argc, argv, "100000,1000000", bench_library);
  return 0;
}
