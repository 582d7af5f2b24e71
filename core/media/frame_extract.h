// One still of a video, taken by ffmpeg into a JPEG file: the frame at a
// given time, fitted into 384x384. The background preview frames of the
// library (core/library/video_frames) call it once a frame, with their
// own deadline and their own reason to stop early.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace tovi {

enum class FrameRun {
  kDone,         // ffmpeg exited 0 in time and wrote nothing on its output
  kFailed,       // could not start, failed, ran out of time or talked
  kInterrupted,  // `stop` said so and ffmpeg was killed
};

// Writes the frame of `video` at `seconds` to `out` (replacing it), taking
// at most `limit`; `stop` is polled while ffmpeg runs.
FrameRun extract_video_frame(const std::filesystem::path& resources, const std::filesystem::path& video, double seconds,
                             const std::filesystem::path& out, std::chrono::nanoseconds limit,
                             std::function<bool()> stop);

}  // namespace tovi
