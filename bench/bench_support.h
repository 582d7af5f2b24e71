// What every benchmark program uses: a clock reading in milliseconds or
// seconds, and a stop with a message when a step of its set-up fails.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovi::bench {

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

}  // namespace tovi::bench
