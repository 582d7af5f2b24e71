// The shared state of one screen recording: the options and their check,
// the phase and counters that the UI thread, the recording thread, the
// encoder's writer and the picker all reach, the stop and cancel requests,
// the status the page polls, and the single delivery of the recording's end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "desktop/capture/media_time.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// What the desktop controller asks of a recording.
struct RecordingOptions {
  std::filesystem::path ffmpeg;      // the packaged ffmpeg program, absolute
  std::filesystem::path output_dir;  // the folder reserved for the recording, absolute
  std::chrono::nanoseconds max_duration{0};
  uint32_t fps = 0;
};

// The facts of a finished recording.
struct RecordingResult {
  std::filesystem::path path;
  std::string stop_reason;  // "duration_limit", "target_closed" or "stopped"
  MonoInstant started{};    // time zero of the video
  uint64_t frames = 0;
  uint64_t source_frames = 0;
  uint64_t duration_ms = 0;  // frames * 1000 / fps
  int64_t audio_offset_ms = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  bool audio = false;
  // Said to the user beside the saved file; empty when all went as asked
  // (set when the sound could not be joined and the video was kept alone).
  std::string message;
};

// The end of a recording: exactly one of these reaches the completion callback.
struct RecordingDone {
  RecordingResult result;
};
struct RecordingCancelled {};
struct RecordingFailed {
  UserError error;
};
using RecordingCompletion = std::variant<RecordingDone, RecordingCancelled, RecordingFailed>;

using RecordingCallback = std::function<void(RecordingCompletion)>;

// One recording's shared block. Three independent locks guard its fields
// (never two held at once); the flags and counters are atomics read and
// written without a lock, so the writer thread and the capture loop never
// wait on the UI thread.
struct RecordingControl {
  // Guarded by state_lock.
  std::mutex state_lock;
  const char* phase = "selecting";
  std::string message;
  std::optional<MonoInstant> started;
  const char* audio_source = nullptr;  // "system_loopback", "microphone", "own_process_loopback"
  uint32_t width = 0;
  uint32_t height = 0;
  bool audio = false;

  std::atomic<uint64_t> source_frames{0};
  std::atomic<uint64_t> encoded_frames{0};

  // Guarded by completion_lock; taken out once, by the first end.
  std::mutex completion_lock;
  RecordingCallback completion;

  // Guarded by picker_lock; wakes the picker's monitor once.
  std::mutex picker_lock;
  std::optional<std::promise<void>> picker_signal;

  std::atomic<bool> cancelled{false};
  std::atomic<bool> stop_requested{false};
};

// What the UI thread keeps for a running recording. Dropping it cancels the
// recording (nothing happens once it has ended) and asks a picker that is
// still open to close.
struct RecordingHandle {
  std::shared_ptr<RecordingControl> control;
  uint32_t fps = 0;
  // Closes the picker while it is still open; may be empty.
  std::function<void()> cancel_picker;

  RecordingHandle() = default;
  RecordingHandle(std::shared_ptr<RecordingControl> c, uint32_t f, std::function<void()> cancel = {})
      : control(std::move(c)), fps(f), cancel_picker(std::move(cancel)) {}
  RecordingHandle(RecordingHandle&& other) noexcept = default;
  RecordingHandle& operator=(RecordingHandle&& other) noexcept;
  RecordingHandle(const RecordingHandle&) = delete;
  RecordingHandle& operator=(const RecordingHandle&) = delete;
  ~RecordingHandle();
};

// Checks the options in order: ffmpeg an absolute path of an existing
// non-folder, an absolute output folder, 1..60 fps, a limit of 1 s to 1 h.
Status check_recording_options(const RecordingOptions& options);

// The page's stop: asks for a graceful stop; a picker still open is
// cancelled instead, since there is nothing to keep yet.
void stop_recording_session(RecordingHandle& handle);

// The page's cancel (and the handle's drop): nothing once the recording has
// ended; otherwise sets `cancelled`, closes the picker and, while the
// picker was still open, ends the recording as cancelled.
void cancel_recording_session(RecordingHandle& handle);

// The status answered to the page, read under one hold of the state lock.
Json recording_status_json(RecordingHandle& handle);

// Delivers the end once: later ends are dropped (a dropped Done never
// deletes its file). Under `cancelled` the end becomes Cancelled and a Done
// file is deleted. The callback runs on a new thread, never the caller's.
void complete_recording(RecordingControl& control, RecordingCompletion completion);

// Wakes the picker's monitor once; later calls do nothing.
void signal_picker_settled(RecordingControl& control);

}  // namespace tovi
