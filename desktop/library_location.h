// The two folders of a desktop run: the state folder (the desktop
// program's own run data, its diagnostics folder among them) and the
// library folder handed to tovi-core. A run given TOVI_DATA_DIR uses that
// folder for both; an installed run has no package location on this build
// yet and is refused with a clear message.
#pragma once

#include <filesystem>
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

// The state folder of the run: TOVI_DATA_DIR, which must be absolute.
Result<std::filesystem::path> resolve_state_dir();

// The run's LibraryLocation: both folders are TOVI_DATA_DIR.
Result<LibraryLocation> resolve_library_location();

}  // namespace tovi
