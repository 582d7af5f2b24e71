// One still of a video, taken by ffmpeg into a JPEG file: the frame at a
// given time, fitted into 384x384. The background preview frames of the
// library (core/library/video_frames) call it once a frame, with their
// own deadline and their own reason to stop early.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace tovi {

// How one run ended. The first three are the file's own answer and come
// out the same every time; the last three are the moment's.
enum class FrameRun {
  kDone,         // ffmpeg exited 0 in time, said nothing and wrote the frame
  kNoFrame,      // ffmpeg exited 0 in time but found no frame at that time
  kFailed,       // ffmpeg failed or wrote on its output: it cannot read the file
  kTimedOut,     // the time ran out and ffmpeg was killed
  kUnavailable,  // ffmpeg could not be started or waited for
  kInterrupted,  // `stop` said so and ffmpeg was killed
};

// Writes the frame of `video` at `seconds` to `out` (replacing it), taking
// at most `limit`; `stop` is polled while ffmpeg runs.
FrameRun extract_video_frame(const std::filesystem::path& resources, const std::filesystem::path& video, double seconds,
                             const std::filesystem::path& out, std::chrono::nanoseconds limit,
                             std::function<bool()> stop);

}  // namespace tovi
