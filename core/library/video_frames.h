// Background preview frames of videos: up to six stills per video, taken
// by ffmpeg a few videos per catalogue pass (catalog_tick calls
// fill_video_previews), with retry bookkeeping. An extraction reads through
// the file gate and lets go of an original as soon as a file operation
// closes it. Media resolution names frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// <data>/thumbs/<id mod 256 as two hex digits>/<id>_f<frame>.jpg. Pure.
std::filesystem::path video_frame_path(const AppState& state, int64_t id, int64_t frame);

// The limits of one round. Only tests change them.
struct VideoPreviewLimits {
  int candidates = 3;                                           // videos per round
  std::chrono::milliseconds budget = std::chrono::seconds(20);  // ffmpeg time per video
};

// One round: extracts the frames of at most `limits.candidates` videos that
// have none and are not waiting for a retry at `now` (ms). Answers how many
// videos received frames. Runs on the maintenance thread only.
Result<int64_t> fill_video_previews(AppState& state, int64_t now, const VideoPreviewLimits& limits = {});

// Deletes 0.jpg to 5.jpg in a work folder and the folder itself, ignoring
// every error.
void remove_preview_work_folder(const std::filesystem::path& folder);

}  // namespace tovi
