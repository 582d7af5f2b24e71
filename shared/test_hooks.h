// Limits that tests may shorten through the environment. Every build reads
// them, so tests drive the real programs; a value can only lower a limit,
// never raise it, and one that is not a whole number of milliseconds is
// ignored.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tovi {

inline std::chrono::milliseconds limit_lowered_by(const char* variable, std::chrono::milliseconds normal) {
  const char* text = std::getenv(variable);
  if (!text) return normal;
  uint32_t ms = 0;
  const char* end = text + std::strlen(text);
  const auto res = std::from_chars(text, end, ms);
  if (res.ec != std::errc() || res.ptr != end || end == text) return normal;
  return std::min(normal, std::chrono::milliseconds(ms));
}

}  // namespace tovi
