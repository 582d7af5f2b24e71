// HEIC through the HEIF helper program: finding and checking `tovi-heif`
// in the installation. The conversion options ask it whether HEIC output
// can be offered.
#pragma once

#include <filesystem>

#include "core/runtime/app_state.h"

namespace tovi {

// The path of a working `tovi-heif` of the expected version, or why not.
Result<std::filesystem::path> probe_heif_helper(AppState& state);

}  // namespace tovi
