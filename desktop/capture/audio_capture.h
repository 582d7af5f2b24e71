// Sound capture: the system mix (the default output's monitor) or the
// default microphone recorded into one WAV file on a thread of its own.
// The engine checks the options, keeps the shared session that status polls
// read, and delivers exactly one outcome per capture: the finished file and
// its timing, or an error. The capture loop reads the sound device through
// AudioDevice, so that it runs the same against the sound server and against
// a scripted device.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop/capture/audio_device.h"
#include "desktop/capture/media_time.h"
#include "desktop/capture/wav_writer.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// "system_loopback", "microphone" or "own_process_loopback".
const char* audio_source_name(AudioSource source);

struct AudioCaptureOptions {
  std::filesystem::path output_dir;  // absolute
  std::chrono::nanoseconds limit{};  // 1 s .. 1 h
  AudioSource source = AudioSource::kSystemLoopback;
};

// The shared state of one capture: the capture thread writes it, status
// readers and the controller read it. The phase, message, start instant and
// format fields are guarded by `lock`; the counter and flags are atomics.
struct CaptureSession {
  std::mutex lock;
  const char* phase = "starting";  // starting, recording, finalizing, done, cancelled, error
  std::string message;
  std::optional<MonoInstant> start;
  uint64_t elapsed_ms = 0;  // reported while there is no start instant
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop{false};
};

std::shared_ptr<CaptureSession> initial_audio_status();

struct AudioOutcome {
  std::filesystem::path path;
  std::string stop_reason;  // "duration_limit", "stopped" or "size_limit"
  MonoInstant first_sample{};
  uint64_t frames = 0;
  uint64_t duration_ms = 0;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  AudioSource source = AudioSource::kSystemLoopback;
};

// The one-shot channel that carries a capture's outcome. The receiver waits
// with a time limit; once it is dropped, a sent outcome's file is removed.
struct AudioOutcomeSlot {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<Result<AudioOutcome>> value;
  bool receiver_gone = false;
};

struct AudioOutcomeReceiver {
  std::shared_ptr<AudioOutcomeSlot> slot;
  AudioOutcomeReceiver() = default;
  explicit AudioOutcomeReceiver(std::shared_ptr<AudioOutcomeSlot> s) : slot(std::move(s)) {}
  AudioOutcomeReceiver(AudioOutcomeReceiver&&) noexcept = default;
  AudioOutcomeReceiver& operator=(AudioOutcomeReceiver&& other) noexcept;
  AudioOutcomeReceiver(const AudioOutcomeReceiver&) = delete;
  AudioOutcomeReceiver& operator=(const AudioOutcomeReceiver&) = delete;
  ~AudioOutcomeReceiver() { let_go(); }
  // Marks the channel's receiving end gone; an outcome sent but not taken
  // has its file removed.
  void let_go();
  // The outcome once it came, or nothing after `limit`.
  std::optional<Result<AudioOutcome>> receive_for(std::chrono::milliseconds limit);
};

struct AudioOutcomeSender {
  std::shared_ptr<AudioOutcomeSlot> slot;
  // False when the receiver is gone (the value is then dropped).
  bool send(Result<AudioOutcome> value);
};

std::pair<AudioOutcomeSender, AudioOutcomeReceiver> make_audio_outcome_channel();

// What a capture runs against: the sound server and the WAV format's cap,
// unless a test gives a scripted device or a small cap.
struct AudioCaptureRig {
  AudioDeviceOpener open;  // empty: the sound server
  uint64_t data_cap_bytes = kWavDataCapBytes;
};

// The sample kind of an accepted format, or the first rule it breaks.
Result<SampleKind> check_audio_format(const AudioFormat& format);

// 16-bit samples from little-endian device samples: 8-bit unsigned, 16,
// 24 and 32-bit signed integers, 32 and 64-bit floats.
Result<std::vector<int16_t>> convert_samples(std::span<const uint8_t> bytes, uint16_t bits_per_sample, SampleKind kind);

// ---- The engine ----

inline constexpr const char* kAudioCaptureThreadName = "pulse-capture";

// "音频录制输出目录必须是绝对路径" or "音频录制时长上限必须在1秒到1小时之间".
Status check_audio_capture_options(const AudioCaptureOptions& options);

struct AudioCaptureHandle {
  std::shared_ptr<CaptureSession> session;
  AudioSource source = AudioSource::kSystemLoopback;
};

// Checks the options and starts the detached capture thread; the outcome
// arrives on `sender`. When the thread ends it sets `recording_stop` (the
// stop flag of the screen recording the sound belongs to) if that still
// exists.
Result<AudioCaptureHandle> start_audio_capture(const AudioCaptureOptions& options, AudioOutcomeSender sender,
                                               std::weak_ptr<std::atomic<bool>> recording_stop = {},
                                               AudioCaptureRig rig = {});

void stop_audio_capture(const AudioCaptureHandle& handle);
void cancel_audio_capture(const AudioCaptureHandle& handle);

// The AudioStatus object of the page's status polls.
Json audio_status_json(const AudioCaptureHandle& handle);

// One whole capture on the calling thread.
Result<AudioOutcome> run_audio_capture(const AudioCaptureOptions& options, CaptureSession& session,
                                       const AudioCaptureRig& rig = {});

// A capture's end once its thread has settled it under the session's
// cancel flag: a cancelled capture's finished file is removed (an error when
// it cannot be, and the capture then ends as that error), the elapsed time
// is frozen and the final phase set.
struct AudioSettled {
  Result<AudioOutcome> result;
  bool cancelled = false;
};
AudioSettled settle_audio_capture(CaptureSession& session, Result<AudioOutcome> result);

// The body of the capture thread: the capture, the final phase and the one
// outcome.
void run_audio_thread(const AudioCaptureOptions& options, std::shared_ptr<CaptureSession> session,
                      AudioOutcomeSender sender, std::weak_ptr<std::atomic<bool>> recording_stop,
                      const AudioCaptureRig& rig);

}  // namespace tovi
