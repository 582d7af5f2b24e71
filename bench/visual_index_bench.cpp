// An index run over N pictures (100,000 unless given) with a fast stand-in
// helper and an ffmpeg that only writes a blank frame, so that what is
// timed is the worker's own round per asset: the next-asset query, the
// embedding exchange and the write. The time of each tenth of the run is
// printed; the goal is that the last tenth is no slower than the first.
//
//   visual_index_bench [assets]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/models/clip_index.h"
#include "core/models/model_install.h"
#include "core/models/visual_ai.h"
#include "shared/hash.h"

namespace {

using namespace tovi;
namespace fs = std::filesystem;

constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// An active version of the model whose files the stand-in never reads.
void install_model(AppState& state) {
  auto store = open_model_store(state.db, model_store_root(state));
  if (!store) bench::fail("store", store.error().joined());
  const std::string model = "bench model", vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
  std::vector<ModelFileEntry> entries = {{"onnx/model_quantized.onnx", model.size(), sha256_hex(model)},
                                         {"vocab.txt", vocab.size(), sha256_hex(vocab)}};
  auto guard = begin_model_install(*store, kClipModelId, kRevision, entries);
  if (!guard) bench::fail("install", guard.error().joined());
  fs::create_directories(guard->staging / "onnx");
  test::write_file(guard->staging / "onnx" / "model_quantized.onnx", model);
  test::write_file(guard->staging / "vocab.txt", vocab);
  auto published = publish_model_version(std::move(*guard), std::nullopt, [](const fs::path&) -> Status { return {}; });
  if (!published) bench::fail("publish", published.error().joined());
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::stol(argv[1]) : 100000;
  test::TempDir dir;
  AppState state = test::open_test_library(dir / "lib");
  state.resources_dir = dir / "resources";
  const fs::path bin = state.resources_dir / "native" / "bin";
  fs::create_directories(bin);
  fs::create_symlink(TOVI_BENCH_FAKE_CLIP, bin / "tovi-clip");
  test::write_file(bin / "libonnxruntime.so.1", "");
  test::write_file(bin / "ffmpeg", "#!/bin/sh\nexec head -c 150528 /dev/zero\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const std::string pin = R"({"bytes":1,"sha256":")" + std::string(64, 'a') + R"("})";
  ::setenv("TOVI_TEST_MODEL_PINS",
           (R"({"models":{"chinese-clip":{"revision":")" + std::string(kRevision) +
            R"(","onnx/model_quantized.onnx":)" + pin + R"(,"vocab.txt":)" + pin + "}}}")
               .c_str(),
           1);
  install_model(state);
  // As the worker process's own connection has it.
  if (!exec_batch(state.db, "PRAGMA synchronous=NORMAL")) bench::fail("seed", "synchronous");
  std::string seed = "BEGIN;WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                     std::to_string(count) +
                     ") INSERT INTO assets(id,path,name,kind,mtime,status,missing) SELECT i,'/bench/'||i||'.png',"
                     "i||'.png','image',7,1,0 FROM n;INSERT OR REPLACE INTO settings(key,value) VALUES('ai','true');"
                     "COMMIT;";
  if (!exec_batch(state.db, seed)) bench::fail("seed", "assets");

  std::atomic<bool> finished{false};
  Result<bool> ran = false;
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] {
    ran = run_visual_ai_worker(state);
    finished = true;
  });
  auto watch = open_database((dir / "lib" / "library.db").string(), SQLITE_OPEN_READONLY, 20000);
  if (!watch) bench::fail("watch", watch.error().joined());
  const auto indexed = [&] {
    auto n = query_count(*watch, "SELECT COUNT(*) FROM tovi_clip_vectors");
    return n ? *n : int64_t{0};
  };
  std::vector<double> marks;  // seconds at each tenth
  long next = count / 10;
  while (!finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t done = indexed();
    while (next > 0 && done >= next && marks.size() < 10) {
      marks.push_back(bench::seconds_since(start));
      next += count / 10;
    }
  }
  worker.join();
  if (!ran) bench::fail("worker", ran.error().joined());
  const double total = bench::seconds_since(start);
  const int64_t done = indexed();
  std::printf("indexed %lld of %ld pictures in %.1f s (%.3f ms each)\n", static_cast<long long>(done), count, total,
              1000.0 * total / static_cast<double>(count));
  double previous = 0;
  for (size_t i = 0; i < marks.size(); ++i) {
    std::printf("tenth %zu: %.3f ms per asset\n", i + 1, 1000.0 * (marks[i] - previous) / (count / 10.0));
    previous = marks[i];
  }
  return done == count ? 0 : 1;
}
