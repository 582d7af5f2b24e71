// The two folders of a desktop run: the state folder (the desktop
// program's own run data, its diagnostics folder among them) and the
// library folder handed to tovi-core. A run given TOVI_DATA_DIR uses that
// folder for both; an installed run has no package location on this build
// yet and is refused with a clear message.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shared/error.h"

namespace tovi {

struct LibraryLocation {
  std::filesystem::path library_dir;
  std::filesystem::path state_dir;
  std::vector<std::filesystem::path> legacy_libraries;
  bool needs_first_use_choice = false;
  bool packaged = false;
};

// A checked switch of the run's library to another folder, ready to be
// recorded as the selection.
struct ProfileSwitchPlan {
  std::filesystem::path target;
};

// Checks that the library may switch to `requested` (source "local-state"
// or "restored-backup"). Switching needs an installed run's selection
// record, which this build does not keep: every check fails so.
Result<ProfileSwitchPlan> check_profile_switch(const LibraryLocation& location, const std::string& requested,
                                               const std::string& source);

// Records the plan's folder as the selection and answers it.
Result<std::filesystem::path> activate_profile(ProfileSwitchPlan plan);

// Whether a switch back to the default library would pass its check.
bool default_library_state(const LibraryLocation& location);

// The state folder of the run: TOVI_DATA_DIR, which must be absolute.
Result<std::filesystem::path> resolve_state_dir();

// The run's LibraryLocation: both folders are TOVI_DATA_DIR.
Result<LibraryLocation> resolve_library_location();

}  // namespace tovi
