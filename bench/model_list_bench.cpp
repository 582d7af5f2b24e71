// modelList through a real tovi-core whose library has a 2 GiB active
// version of an image model: the first call of the process (cold), which
// hashes every file of the active version, then warm calls that only read
// the fingerprints. Prints figures; asserts nothing. A divisor shrinks the
// version for a quick run on a busy machine.
//
//   build/bench/model_list_bench [divisor=1] [runs=20]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/models/model_install.h"
#include "core/models/model_manifest.h"
#include "core/models/model_store.h"
#include "shared/hash.h"
#include "tests/support/library_service.h"

using namespace tovi;
using namespace tovi::test;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const uint64_t divisor = argc > 1 ? std::max<uint64_t>(1, std::strtoull(argv[1], nullptr, 10)) : 1;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const size_t file_bytes = static_cast<size_t>((uint64_t{512} << 20) / divisor);
  TempDir dir;
  const fs::path data = dir / "data";
  {
    AppState state = open_test_library(data);
    auto store = open_model_store(state.db, model_store_root(state));
    if (!store) bench::fail("store", store.error().joined());
    std::vector<ModelFileEntry> entries;
    std::vector<std::string> contents;
    for (int i = 0; i < 4; ++i) {
      contents.push_back(bench::noise(file_bytes, static_cast<uint64_t>(i)));
      entries.push_back({"part" + std::to_string(i) + ".bin", contents.back().size(), sha256_hex(contents.back())});
    }
    auto guard = begin_model_install(*store, "cutout", std::string(40, 'a'), entries);
    if (!guard) bench::fail("install", guard.error().joined());
    for (size_t i = 0; i < entries.size(); ++i) write_file(guard->staging / entries[i].name, contents[i]);
    contents.clear();
    auto published =
        publish_model_version(std::move(guard).value(), std::nullopt, [](const fs::path&) { return Status{}; });
    if (!published) bench::fail("publish", published.error().joined());
  }
  std::printf("active version: 4 files, %.0f MB\n", static_cast<double>(file_bytes) * 4 / 1e6);

  LibraryService lib(data);
  auto start = std::chrono::steady_clock::now();
  Json listed = lib.result("modelList", Json::array());
  const double cold = bench::ms_since(start);
  std::printf("modelList, cold: %9.1f ms  (cutout: %s, installed %s)\n", cold,
              listed["models"][2].value("state", "?").c_str(),
              listed["models"][2].value("installedVersion", "none").c_str());
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    start = std::chrono::steady_clock::now();
    listed = lib.result("modelList", Json::array());
    times.push_back(bench::ms_since(start));
  }
  std::sort(times.begin(), times.end());
  std::printf("modelList, warm: p50 %.1f ms, max %.1f ms over %d calls\n", times[times.size() / 2], times.back(), runs);
  return 0;
}
