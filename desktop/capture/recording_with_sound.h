// A screen recording with sound: the sound capture runs beside the video
// session on the same monotonic clock, and a second ffmpeg run joins the
// two, copying the video and encoding the sound to AAC, trimmed or delayed
// by the measured difference between the first sample and the first frame
// so that they play in step. A join that fails or stalls never costs the
// video: it is then kept without sound.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/capture/audio_capture.h"
#include "desktop/capture/media_time.h"
#include "desktop/capture/recording_control.h"
#include "desktop/capture/x11_capture.h"
#include "shared/error.h"

namespace tovi {

// Told to the user when the video was saved but its sound could not be.
inline constexpr const char* kSoundNotSavedMessage = "声音未能保存，已保存无声视频";

// The sound's limit: the recording's limit plus 10 s, at most one hour.
std::chrono::nanoseconds sound_capture_limit(std::chrono::nanoseconds recording_limit);

// How long the join may stand still (its output unchanged) before it is
// given up: the recording limit's whole seconds, within 15 s .. 180 s.
std::chrono::seconds mux_stall_seconds(std::chrono::nanoseconds recording_limit);

// The sound's filter and the offset it applies, in milliseconds: sound
// that began first is trimmed (positive offset), sound that began later
// is delayed (negative offset).
struct SoundAlignment {
  std::string filter;
  int64_t offset_ms = 0;
};
SoundAlignment sound_alignment(MonoInstant video_zero, MonoInstant sound_start, uint32_t sample_rate);

// frames ÷ fps as the shortest decimal that reads back to the same double.
std::string mux_duration_text(uint64_t frames, uint32_t fps);

// The files around a join, beside the partial video "<stem>.partial.mp4".
struct MuxPaths {
  std::filesystem::path final_video;  // <stem>.mp4
  std::filesystem::path mux_partial;  // <stem>.mux.partial.mp4
  std::filesystem::path mux_log;      // <stem>.mux.log
};
Result<MuxPaths> mux_paths(const std::filesystem::path& partial_video);

// ffmpeg's arguments for the join.
std::vector<std::string> mux_arguments(const std::filesystem::path& partial_video, const std::filesystem::path& sound,
                                       const std::string& filter, const std::string& duration,
                                       const std::filesystem::path& mux_partial);

struct MuxedVideo {
  std::filesystem::path path;
  int64_t offset_ms = 0;
};

// Joins the kept partial video of `video` with the sound file into the
// final video (never replacing a file); the partial video and the sound
// stay for the caller. Runs ffmpeg as the encoder does and waits while its
// output moves, under the encoder's overall cap.
Result<MuxedVideo> mux_audio(const RecordingResult& video, const AudioOutcome& sound, const RecordingOptions& options,
                             RecordingControl& control);

// The join and its fallback: the final video with sound, or, when the
// join fails for any reason but a cancel, the partial video published
// under the final name without sound and with kSoundNotSavedMessage.
Result<RecordingResult> finish_with_sound(RecordingResult video, const AudioOutcome& sound,
                                          const RecordingOptions& options, RecordingControl& control);

// The whole recording with sound from `source` on the recording thread.
// `rig` stands in for the sound server in tests.
Result<RecordingResult> run_recording_with_audio(const CaptureItem& item, const RecordingOptions& options,
                                                 const std::shared_ptr<RecordingControl>& control, AudioSource source,
                                                 const AudioCaptureRig& rig = {});

}  // namespace tovi
