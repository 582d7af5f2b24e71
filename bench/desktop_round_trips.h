// What the desktop program's round-trip benchmarks share: a desktop state
// on a real tovi-core in a temporary program folder, and one measurement
// of a call made from several threads at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "desktop/desktop_state.h"
#include "tests/support/test_support.h"

namespace tovi::bench {

// Starts the build's tovi-core as a desktop run under `dir` would; stops
// the benchmark when it cannot.
inline std::shared_ptr<DesktopState> start_desktop_core(const test::TempDir& dir) {
  const auto app = dir / "app";
  std::filesystem::create_directories(app / "native" / "bin");
  std::filesystem::create_symlink(TOVI_CORE_EXE, app / "native" / "bin" / "tovi-core");
  LibraryLocation location;
  location.library_dir = dir / "data";
  location.state_dir = location.library_dir;
  std::filesystem::create_directories(location.library_dir);
  auto state = start_core(app, location, {app / "native" / "bin" / "tovi-core", dir / "data" / ".diagnostics"});
  if (!state) fail("start tovi-core", state.error().joined());
  return std::move(state).value();
}

// Runs call(caller, i) `calls` times on each of `callers` threads at once
// and prints the calls per second and the p50 and p99 latency.
inline void measure_round_trips(const char* label, int callers, int calls, const std::function<void(int, int)>& call) {
  std::vector<double> latencies;
  std::mutex lock;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      for (int i = 0; i < calls; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        call(c, i);
        mine.push_back(ms_since(t0) * 1000.0);
      }
      std::lock_guard guard(lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  for (auto& t : threads) t.join();
  const double seconds = seconds_since(start);
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
  std::printf("%s, %2d at once: %8.0f calls/s  p50 %7.1f us  p99 %7.1f us  (%zu calls)\n", label, callers,
              latencies.size() / seconds, at(0.50), at(0.99), latencies.size());
}

}  // namespace tovi::bench
