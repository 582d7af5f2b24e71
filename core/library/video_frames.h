// Background preview frames of videos: up to six stills per video, taken
// by ffmpeg a few videos per catalogue pass (catalog_tick calls
// fill_video_previews), with retry bookkeeping; and the video-preview lock
// through which the file-operation journal makes a running extraction let
// go of an original before it moves files. Media resolution names frames.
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
  int candidates = 3;                                    // videos per round
  std::chrono::milliseconds budget = std::chrono::seconds(20);  // ffmpeg time per video
};

// One round: extracts the frames of at most `limits.candidates` videos that
// have none and are not waiting for a retry at `now` (ms). Answers how many
// videos received frames. Runs on the maintenance thread only.
Result<int64_t> fill_video_previews(AppState& state, int64_t now, const VideoPreviewLimits& limits = {});

// Called by every journaled file operation before it moves a file: raises
// the waiter count, which stops a running extraction, and waits at most 2 s
// for the preview lock. On success the count stays raised until the caller
// calls end_preview_wait; on failure ("视频预览仍在释放原件，请稍后重试") it has
// been lowered already.
Status wait_for_preview_release();
// Lowers the waiter count raised by a successful wait_for_preview_release.
void end_preview_wait();

// Deletes 0.jpg to 5.jpg in a work folder and the folder itself, ignoring
// every error.
void remove_preview_work_folder(const std::filesystem::path& folder);

}  // namespace tovi
