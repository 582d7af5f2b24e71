// The encoder of a screen recording: ffmpeg started once per recording
// reads raw RGBA frames on its standard input and writes an H.264 MP4. The
// capture loop labels each frame with the output index it stands for; a
// writer thread turns that into a constant frame rate (repeating the
// previous frame over gaps, dropping late ones), and finishing waits for
// the writer and ffmpeg as long as they make progress, checks the video and
// publishes it without ever replacing a file. Every file the encoder makes
// is removed again unless the recording ends with it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "desktop/capture/frame_geometry.h"
#include "desktop/capture/recording_control.h"
#include "shared/error.h"

namespace tovi {

// The highest output index the writer accepts: 60 fps for one hour.
inline constexpr uint64_t kMaxEncoderFrameIndex = 216'000;

// Waits on the encoder fail only once nothing has moved for this long (a
// test lowers it through TOVI_TEST_CAPTURE_STALL_MS), and never outlast
// the overall cap.
std::chrono::milliseconds capture_stall_limit(std::chrono::milliseconds normal);
inline constexpr std::chrono::minutes kEncoderFinishCap{30};

// A wait that fails only when what it watches stands still: the value seen
// last (a frame count, or a file's size and modification time) and since
// when it has not changed.
struct StallWatch {
  std::chrono::milliseconds limit;
  bool watching = false;  // a value has been seen
  std::pair<uint64_t, int64_t> seen{0, 0};
  std::chrono::steady_clock::time_point since{};

  explicit StallWatch(std::chrono::milliseconds l) : limit(l) {}
  // True once `value` has not changed for `limit` up to `now`.
  bool stalled(std::pair<uint64_t, int64_t> value, std::chrono::steady_clock::time_point now);
};

// The files of one encoder, removed when it is dropped: the partial video
// unless it is kept for the sound mux, and the log once it exists.
struct EncoderFiles {
  std::filesystem::path partial;
  std::filesystem::path log;
  bool remove_log = false;
  bool keep_partial = false;
  bool armed = false;  // the partial video is ours to remove

  EncoderFiles() = default;
  EncoderFiles(EncoderFiles&& other) noexcept;
  EncoderFiles& operator=(EncoderFiles&& other) noexcept;
  EncoderFiles(const EncoderFiles&) = delete;
  EncoderFiles& operator=(const EncoderFiles&) = delete;
  ~EncoderFiles();
};

struct EncoderQueue;  // the frame channel and the writer's end signal

// What the writer thread yields: the frames written, and the failure that
// ended it early. `input_closed` tells a write refused because ffmpeg has
// gone (its exit code and log then say why) from any other failure.
struct WriterEnd {
  uint64_t frames = 0;
  std::optional<UserError> error;
  bool input_closed = false;
};

// One running encoder, owned by the recording thread. Dropping it stops
// the sender, kills ffmpeg, joins the writer and removes the files.
struct RecordingEncoder {
  pid_t ffmpeg = -1;  // its own process group; -1 once reaped
  std::shared_ptr<EncoderQueue> queue;
  bool sending = false;  // the frame sender still exists
  std::thread writer;
  std::future<WriterEnd> writer_end;
  EncoderFiles files;
  std::filesystem::path final_path;
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<RecordingControl> control;

  RecordingEncoder();
  RecordingEncoder(RecordingEncoder&& other) noexcept;
  RecordingEncoder& operator=(RecordingEncoder&& other) noexcept;
  RecordingEncoder(const RecordingEncoder&) = delete;
  RecordingEncoder& operator=(const RecordingEncoder&) = delete;
  ~RecordingEncoder();
};

// What finishing yields: the published (or kept partial) video and the
// number of frames written into it.
struct EncodedVideo {
  std::filesystem::path path;
  uint64_t frames = 0;
};

// Creates the output folder, reserves "ToviRecording-<ns>-<pid>-<seq>"
// .partial.mp4 and .encoder.log, starts ffmpeg for width × height RGBA
// frames at the options' fps and the writer thread.
Result<RecordingEncoder> start_encoder(const RecordingOptions& options, uint32_t width, uint32_t height,
                                       std::shared_ptr<RecordingControl> control);

// Queues a frame for output index `index` without ever blocking: false
// when two frames are already waiting (this one is dropped; the writer
// repeats the previous frame over the gap). Fails once finishing has begun,
// or when the writer is gone (with the start of ffmpeg's log).
Result<bool> send_frame(RecordingEncoder& encoder, uint64_t index, const FramePixels& frame);

// Ends the input, waits for the writer and ffmpeg while they make progress,
// checks the video and, with `publish`, moves it to its final name (else
// keeps the partial video and answers its path). Consumes the encoder.
Result<EncodedVideo> finish_encoder(RecordingEncoder encoder, const std::atomic<bool>& cancelled, bool publish);

// The start of an encoder log for a message: the first 1000 characters of
// its first 8192 bytes, invalid UTF-8 replaced; empty when unreadable.
std::string read_encoder_log(const std::filesystem::path& path);

// A failed ffmpeg run of a recording: `what` (no colon), with the start of
// its log as the cause, or, when it left none (killed, or silent), a cause
// that says so.
UserError encoder_error(const std::string& what, const std::filesystem::path& log);

// Moves a finished file to its final name, write-through, never replacing
// an existing file.
Status publish_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` (never opening an existing file), write-only and
// close-on-exec; answers the descriptor.
Result<int> create_new_file(const std::filesystem::path& path);

// ffmpeg's exit code once it has exited (a signal counts as -1), or none
// while it runs. The process stays unreaped until its group is killed, so
// a descendant still running is ended and no other process can own the id.
Result<std::optional<int>> poll_encoder_exit(pid_t& ffmpeg);

// An output file's size and modification time: what moves while ffmpeg
// writes it or, with +faststart, rewrites it in place at the same size.
// {0, -1} while it cannot be read.
std::pair<uint64_t, int64_t> output_progress(const std::filesystem::path& path);

// Kills ffmpeg's process group and reaps it, ignoring errors; sets the pid
// to -1.
void kill_encoder_process(pid_t& ffmpeg);

}  // namespace tovi
