// What every benchmark program uses: a clock reading in milliseconds or
// seconds, a stop with a message when a step of its set-up fails, and a
// library seeded with synthetic assets.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/test_support.h"

namespace tovi::bench {

// The first three figures of /proc/loadavg: the load a run was measured at.
inline std::string load_average() {
  std::string text = tovi::test::read_file("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] inline void fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// Bytes that do not compress or repeat, as model weights do not.
inline std::string noise(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(x >> (8 * b));
  }
  return bytes;
}

// `count` synthetic assets in the library at `folder`, written by
// tovi-core --bench-seed; the seconds that took.
inline double bench_seed(const std::filesystem::path& folder, long count) {
  const auto start = std::chrono::steady_clock::now();
  auto r =
      test::run_process({TOVI_CORE_EXE, "--bench-seed", std::to_string(count)}, test::core_env(folder), "", 24 * 3600);
  if (r.exit_code != 0) fail("--bench-seed", r.err);
  return seconds_since(start);
}

// Runs `body` for each count of the comma-separated list in argv[1]
// (`fallback` without one) on a library folder: <argv[2]>/<count>, kept for
// the next run, or a temporary folder dropped afterwards.
inline void for_each_count(int argc, char** argv, const char* fallback,
                           const std::function<void(long, const std::filesystem::path&)>& body) {
  std::stringstream list(argc > 1 ? argv[1] : fallback);
  for (std::string item; std::getline(list, item, ',');) {
    const long count = std::atol(item.c_str());
    if (count <= 0) fail("count", "must be positive");
    std::unique_ptr<test::TempDir> temp;
    std::filesystem::path folder;
    if (argc > 2) {
      folder = std::filesystem::path(argv[2]) / std::to_string(count);
    } else {
      temp = std::make_unique<test::TempDir>();
      folder = temp->path();
    }
    body(count, folder);
  }
}

}  // namespace tovi::bench
