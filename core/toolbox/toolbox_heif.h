// HEIC through the HEIF helper program `tovi-heif`: finding and checking it
// in the installation, reading a HEIC file's size for the library's index,
// decoding HEIC to PNG (tool inputs and the preview cache) and encoding any
// image to HEIC. Pixels travel as raw RGBA between the helper and ffmpeg,
// through files in the caller's work folder.
#pragma once

#include <filesystem>

#include "core/runtime/app_state.h"

namespace tovi {

// The path of a working `tovi-heif` of the expected version, or why not.
// Probed anew on every call.
Result<std::filesystem::path> probe_heif_helper(AppState& state);

// {"width","height","alpha","bits"} of a HEIC or HEIF file, checked.
Result<Json> heic_info(AppState& state, const std::filesystem::path& input);

// `input` (HEIC or HEIF) decoded into the PNG `output`; `work` holds the
// intermediate files and stays the caller's.
Status decode_heic(AppState& state, const std::filesystem::path& input, const std::filesystem::path& output,
                   const std::filesystem::path& work);
// decode_heic in a work folder of its own in the library folder, removed
// again whatever the result.
Status decode_heic_preview(AppState& state, const std::filesystem::path& input, const std::filesystem::path& output);
// Any image encoded into the HEIC `output` at the options' quality.
Status encode_heic(AppState& state, const std::filesystem::path& input, const std::filesystem::path& output,
                   const Json& options, const std::filesystem::path& work);

}  // namespace tovi
