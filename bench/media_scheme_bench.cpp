// The tovi scheme's router against a real tovi-core: thumbnail requests of
// a seeded library (resolveMedia, then the file responder) from four
// callers at once, as the media pool runs them; then range reads of a
// 1 GiB file in 4 MiB pieces. Prints requests per second, p50 and p95 and
// the read rate; asserts nothing.
//
//   build/bench/media_scheme_bench [assets]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "desktop/desktop_state.h"
#include "desktop/tovi_scheme.h"
#include "desktop/web_view_glue.h"
#include "shared/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[static_cast<size_t>(q * (values.size() - 1))];
}

void thumbnails(const tovi::DesktopState& state, long assets) {
  std::vector<double> latencies;
  std::map<int, long> statuses;
  std::mutex lock;
  std::atomic<long> next{1};
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (long id; (id = next++) <= assets;) {
        const auto t0 = Clock::now();
        tovi::SchemeResponse response = tovi::serve_tovi_request_with_core(
            tovi::SchemeRequest{"GET", "tovi://thumb/" + std::to_string(id), std::nullopt}, state);
        const double ms = tovi::bench::ms_since(t0);
        std::lock_guard guard(lock);
        latencies.push_back(ms);
        ++statuses[response.status];
      }
    });
  for (auto& t : callers) t.join();
  const double seconds = tovi::bench::seconds_since(start);
  std::printf("thumbnails: %ld requests, %.0f/s, p50 %.2f ms, p95 %.2f ms;", assets, assets / seconds,
              percentile(latencies, 0.50), percentile(latencies, 0.95));
  for (const auto& [status, count] : statuses) std::printf(" %d×%ld", status, count);
  std::printf("\n");
}

void range_reads(const std::filesystem::path& folder) {
  const auto file = folder / "large.mp4";
  {
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) tovi::bench::fail("large file", "cannot create");
    for (int i = 0; i < 1024; ++i) std::fwrite(chunk.data(), 1, chunk.size(), out);
    std::fclose(out);
  }
  const uint64_t size = std::filesystem::file_size(file);
  std::vector<double> latencies;
  uint64_t bytes = 0;
  const auto start = Clock::now();
  for (uint64_t at = 0; at < size;) {
    const auto t0 = Clock::now();
    tovi::SchemeResponse response = tovi::serve_file_response(file, "bytes=" + std::to_string(at) + "-", false);
    latencies.push_back(tovi::bench::ms_since(t0));
    if (response.status != 206 || response.body.empty())
      tovi::bench::fail("range read", std::to_string(response.status));
    bytes += response.body.size();
    at += response.body.size();
  }
  const double seconds = tovi::bench::seconds_since(start);
  std::printf("range reads: %zu pieces of 4 MiB, %.0f MiB/s, p50 %.2f ms, p95 %.2f ms\n", latencies.size(),
              bytes / seconds / 1048576.0, percentile(latencies, 0.50), percentile(latencies, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  tovi::init_process_platform();
  const long assets = argc > 1 ? std::atol(argv[1]) : 500;
  tovi::test::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  std::printf("seeded %ld assets in %.1f s\n", assets, tovi::bench::bench_seed(data, assets));
  // Seeded assets have no thumbnail files: give each one of 16 KiB where
  // the library keeps it, so the responder serves real files.
  for (long id = 1; id <= assets; ++id) {
    char sub[3];
    std::snprintf(sub, sizeof sub, "%02lx", id % 256);
    const auto folder = data / "thumbs" / sub;
    std::filesystem::create_directories(folder);
    tovi::test::write_file(folder / (std::to_string(id) + "_t.jpg"), std::string(16384, 'j'));
  }

  const auto app = dir / "app";
  std::filesystem::create_directories(app / "native" / "bin");
  std::filesystem::create_directories(app / "ui");
  std::filesystem::create_symlink(TOVI_CORE_EXE, app / "native" / "bin" / "tovi-core");
  tovi::LibraryLocation location;
  location.library_dir = data;
  location.state_dir = data;
  auto state = tovi::start_core(app, location, {app / "native" / "bin" / "tovi-core", data / ".diagnostics"});
  if (!state) tovi::bench::fail("start_core", state.error().joined());
  thumbnails(**state, assets);
  range_reads(dir.path());
  std::fflush(nullptr);
  // The link's threads are detached and still waiting: no static
  // destructor may run under them.
  _exit(0);
}
