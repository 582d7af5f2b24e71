// The two folders of a desktop run: the state folder (the desktop
// program's own run data, its diagnostics folder among them) and the
// library folder handed to tovi-core. A run given TOVI_DATA_DIR uses that
// folder for both. Every other run is an installed run: its state folder
// is the package's LocalState ($XDG_DATA_HOME/ToviDesign) and its library
// the folder the control database records, else LocalState itself. A
// switch to another library is checked, recorded under a lock file and
// takes effect at the next start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/control_db.h"
#include "desktop/library_checks.h"
#include "shared/error.h"

namespace tovi {

// The package family of the installed program.
inline constexpr const char kPackageFamily[] = "ToviDesign";
// Earlier libraries lived in folders of this name.
inline constexpr const char kLegacyLibraryFolder[] = "ToviDesign Native";
inline constexpr const char kActivationLockFile[] = ".tovi-profile-activation.lock";

struct LibraryLocation {
  std::filesystem::path library_dir;
  std::filesystem::path state_dir;
  std::vector<std::filesystem::path> legacy_libraries;
  bool needs_first_use_choice = false;
  bool packaged = false;
  std::optional<std::string> package_family = std::nullopt;  // none with TOVI_DATA_DIR
};

// A checked switch of the run's library to another folder, ready to be
// recorded as the selection. Its handle of the target's library.db keeps
// writers out until the plan is dropped.
struct ProfileSwitchPlan {
  std::filesystem::path target;
  std::filesystem::path local_state;
  std::string package_family;
  StoredSelection current;
  std::string source;  // "restored-backup" or "local-state"
  LibraryDbHandle library_db;
};

// The package's folders: LocalState and its cache folder.
struct PackageFolders {
  std::filesystem::path local_state;
  std::filesystem::path local_cache;
};

// The package family name; this build is always installed as "ToviDesign".
Result<std::optional<std::string>> package_family_name();

// $XDG_DATA_HOME/ToviDesign and $XDG_CACHE_HOME/ToviDesign (each base
// folder defaulting under $HOME as the XDG rules say).
Result<PackageFolders> package_local_state();

// The state folder of the run: TOVI_DATA_DIR (absolute) or LocalState.
Result<std::filesystem::path> resolve_state_dir();

// The run's LibraryLocation.
Result<LibraryLocation> resolve_library_location();

// The decision itself: an override (TOVI_DATA_DIR), else the installed
// program's package family, LocalState and earlier-library candidates.
Result<LibraryLocation> resolve_packaged_library(const std::optional<std::filesystem::path>& override_dir,
                                                 const std::string& package_family,
                                                 const std::filesystem::path& local_state,
                                                 const std::vector<std::filesystem::path>& candidates);

// Records that the user chose to start with the new library although
// earlier ones exist.
Status save_first_use_choice(const LibraryLocation& location);

// Checks that the library may switch to `requested` (source "local-state"
// or "restored-backup").
Result<ProfileSwitchPlan> check_profile_switch(const LibraryLocation& location, const std::string& requested,
                                               const std::string& source);

// Records the plan's folder as the selection and answers it. Activations
// never wait for each other: a second one at the same time fails at once.
Result<std::filesystem::path> activate_profile(ProfileSwitchPlan plan);

// Whether a switch back to the default library would pass its check.
bool default_library_state(const LibraryLocation& location);

// The message box text that lists earlier libraries and the new one.
std::string migration_prompt_text(const LibraryLocation& location);

}  // namespace tovi
