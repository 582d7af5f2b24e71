#include "desktop/library_location.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "shared/platform_texts.h"

namespace tovi {

namespace {

// TOVI_DATA_DIR when set and not empty (an empty value counts as unset).
std::optional<std::filesystem::path> data_dir_override() {
  const char* value = std::getenv("TOVI_DATA_DIR");
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::filesystem::path> absolute_override() {
  auto dir = data_dir_override();
  if (!dir) return UserError(kInstalledRunUnavailable);
  if (!dir->is_absolute()) return UserError("TOVI_DATA_DIR 必须是明确的绝对路径");
  return *dir;
}

constexpr const char kNoProfileSwitch[] = "此版本尚未提供资料库切换";

}  // namespace

Result<ProfileSwitchPlan> check_profile_switch(const LibraryLocation&, const std::string&, const std::string&) {
  return UserError(kNoProfileSwitch);
}

Result<std::filesystem::path> activate_profile(ProfileSwitchPlan) { return UserError(kNoProfileSwitch); }

bool default_library_state(const LibraryLocation& location) {
  return location.packaged && check_profile_switch(location, location.state_dir.string(), "local-state").ok();
}

Result<std::filesystem::path> resolve_state_dir() { return absolute_override(); }

Result<LibraryLocation> resolve_library_location() {
  auto dir = absolute_override();
  if (!dir) return std::move(dir).error();
  LibraryLocation location;
  location.library_dir = *dir;
  location.state_dir = *dir;
  return location;
}

}  // namespace tovi
