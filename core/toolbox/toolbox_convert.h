// The ffmpeg command lines of the compression and conversion tools and of
// the five video and audio tools (video, trim, gif, audio, frame). A tool
// chunk calls them with its work folder's output path; cancelling the
// native job that runs them stops the ffmpeg they started.
#pragma once

#include <filesystem>
#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

// "compress" or "convert" of `input` (the selected file, or its decoded
// copy) into `output`, whose extension chooses the encoder. For "compress"
// the copy must be smaller than `selected`: false, and no output, when it
// is not.
Result<bool> encode_image_copy(AppState& state, const std::string& tool_id, const std::filesystem::path& selected,
                               const std::filesystem::path& input, const std::filesystem::path& output,
                               const Json& options, const std::filesystem::path& work);

// Runs a video or audio tool over `input`; answers the output it wrote,
// "output.<ext>" in `work`.
Result<std::filesystem::path> run_video_tool(AppState& state, const std::string& tool_id,
                                             const std::filesystem::path& input, const std::filesystem::path& work,
                                             const Json& options);

}  // namespace tovi
