// The cost of holding a model folder to its manifest: a full check of a
// 2 GiB version (every file hashed) in MB/s beside sha256sum on the same
// files, then the quick check of the same folder: its first run in a
// process hashes everything (as the first listing of models in each new
// process does for every active model), later runs only read the
// fingerprint. Prints figures; asserts nothing. A divisor shrinks the
// version for a quick run on a busy machine.
//
//   build/bench/model_verify_bench [divisor=1]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/models/model_manifest.h"
#include "shared/hash.h"
#include "tests/support/test_support.h"

using namespace tovi;
using namespace tovi::test;
namespace fs = std::filesystem;

namespace {

using tovi::bench::noise;
using tovi::bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
  const uint64_t divisor = argc > 1 ? std::max<uint64_t>(1, std::strtoull(argv[1], nullptr, 10)) : 1;
  const size_t file_bytes = static_cast<size_t>((uint64_t{512} << 20) / divisor);
  const int files = 4;
  TempDir dir;
  const fs::path folder = dir / "version";
  std::vector<ModelFileEntry> entries;
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    const std::string name = "onnx/part" + std::to_string(i) + ".bin";
    const std::string bytes = noise(file_bytes, static_cast<uint64_t>(i));
    fs::create_directories((folder / name).parent_path());
    write_file(folder / name, bytes);
    entries.push_back({name, bytes.size(), sha256_hex(bytes)});
    paths.push_back((folder / name).string());
  }
  const std::string manifest = build_model_manifest(entries).value();
  const double mb = static_cast<double>(file_bytes) * files / 1e6;
  std::printf("version: %d files, %.0f MB\n", files, mb);

  auto start = std::chrono::steady_clock::now();
  const bool full_ok = verify_model_file_hashes(folder, manifest).ok();
  const double full_s = seconds_since(start);
  std::printf("full check:           %7.3f s  %8.1f MB/s  %s\n", full_s, mb / full_s, full_ok ? "ok" : "FAILED");

  std::vector<std::string> argv_sum{"sha256sum"};
  argv_sum.insert(argv_sum.end(), paths.begin(), paths.end());
  start = std::chrono::steady_clock::now();
  const ProcessResult sum = run_process(argv_sum, {}, "", 3600);
  const double sum_s = seconds_since(start);
  std::printf("sha256sum:            %7.3f s  %8.1f MB/s  exit %d\n", sum_s, mb / sum_s, sum.exit_code);

  start = std::chrono::steady_clock::now();
  const bool cold_ok = quick_verify_model_files(folder, manifest).ok();
  const double cold_s = seconds_since(start);
  std::printf("quick check, first:   %7.3f s  %8.1f MB/s  %s\n", cold_s, mb / cold_s, cold_ok ? "ok" : "FAILED");

  const int rounds = 1000;
  start = std::chrono::steady_clock::now();
  bool warm_ok = true;
  for (int i = 0; i < rounds; ++i) warm_ok = quick_verify_model_files(folder, manifest).ok() && warm_ok;
  const double warm_s = seconds_since(start) / rounds;
  std::printf("quick check, warm:    %7.1f us per check  %s\n", warm_s * 1e6, warm_ok ? "ok" : "FAILED");
  return full_ok && cold_ok && warm_ok ? 0 : 1;
}
