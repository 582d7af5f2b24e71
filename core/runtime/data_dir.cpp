/*
 * Makes the path in TOVI_DATA_DIR absolute, resolves it and writes it back to the environment.
 */
#include "core/runtime/data_dir.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "shared/paths.h"

namespace tovi {

void settle_data_dir_env() {
  const char* value = std::getenv("TOVI_DATA_DIR");
  if (!value || !*value) return;
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(value, ec);
  if (ec) return;
  std::filesystem::path settled;
  // realpath answers null for a folder that does not exist yet, and its buffer comes from malloc,
  // hence the free deleter.
  if (const std::unique_ptr<char, decltype(&std::free)> real(::realpath(given.c_str(), nullptr), &std::free); real)
    settled = real.get();
  else
    settled = normalize_path(given);
  ::setenv("TOVI_DATA_DIR", settled.c_str(), 1);
}

}  // namespace tovi
