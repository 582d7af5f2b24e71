// Limits that tests may move through the environment. Every build reads
// them, so tests drive the real programs. A lowering hook can only lower its
// limit and a raising hook can only raise its own (a test on a slow or busy
// machine gives a step the time it needs without changing what the step
// does); a value that is not a whole number (of milliseconds or bytes) is
// ignored.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tovi {

inline bool test_limit_from_env(const char* variable, std::chrono::milliseconds& out) {
  const char* text = std::getenv(variable);
  if (!text) return false;
  uint32_t ms = 0;
  const char* end = text + std::strlen(text);
  const auto res = std::from_chars(text, end, ms);
  if (res.ec != std::errc() || res.ptr != end || end == text) return false;
  out = std::chrono::milliseconds(ms);
  return true;
}

inline std::chrono::milliseconds limit_lowered_by(const char* variable, std::chrono::milliseconds normal) {
  std::chrono::milliseconds set{};
  return test_limit_from_env(variable, set) ? std::min(normal, set) : normal;
}

// A byte bound that a test may lower, so that it shows what happens at the
// bound without moving hundreds of megabytes.
inline size_t size_lowered_by(const char* variable, size_t normal) {
  const char* text = std::getenv(variable);
  if (!text) return normal;
  uint64_t bytes = 0;
  const char* end = text + std::strlen(text);
  const auto res = std::from_chars(text, end, bytes);
  if (res.ec != std::errc() || res.ptr != end || end == text) return normal;
  return static_cast<size_t>(std::min<uint64_t>(normal, bytes));
}

inline std::chrono::milliseconds limit_raised_by(const char* variable, std::chrono::milliseconds normal) {
  std::chrono::milliseconds set{};
  return test_limit_from_env(variable, set) ? std::max(normal, set) : normal;
}

}  // namespace tovi
