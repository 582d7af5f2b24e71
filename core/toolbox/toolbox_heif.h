// HEIC through the HEIF helper program: finding and checking `tovi-heif`
// in the installation. The conversion options ask it whether HEIC output
// can be offered; tool runs decode HEIC inputs and encode HEIC outputs
// through it, which this build cannot do yet: both fail with a sentence
// saying so once the helper itself has been checked.
#pragma once

#include <filesystem>

#include "core/runtime/app_state.h"

namespace tovi {

// The path of a working `tovi-heif` of the expected version, or why not.
Result<std::filesystem::path> probe_heif_helper(AppState& state);

// `input` (HEIC or HEIF) decoded into the PNG `output`; `work` holds the
// intermediate files.
Status decode_heic(AppState& state, const std::filesystem::path& input, const std::filesystem::path& output,
                   const std::filesystem::path& work);
// Any image encoded into the HEIC `output` at the options' quality.
Status encode_heic(AppState& state, const std::filesystem::path& input, const std::filesystem::path& output,
                   const Json& options, const std::filesystem::path& work);

}  // namespace tovi
