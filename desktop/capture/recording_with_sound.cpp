/*
 * Runs the sound capture and the video session side by side and joins their two files into one.
 * The sound is started first and must be recording before the video begins; the video then runs to
 * its end on this thread, after which the sound is stopped and its file awaited. The join aligns
 * the two by their start instants, and its fallback publishes the silent picture. Cancel and stop
 * requests arrive through the atomics of the shared control block and are polled between steps.
 * Temporary files and the ffmpeg process belong to scope guards, so an early return cleans up
 * after itself.
 */
#include "desktop/capture/recording_with_sound.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/capture/video_encoder.h"
#include "desktop/capture/video_session.h"
#include "shared/json.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounds three separate waits: for the sound to start, for its value after a failed video, and for
// its value after a normal stop.
constexpr seconds kSoundWait{15};
constexpr milliseconds kStartPollStep{15};
constexpr milliseconds kStopPollStep{50};
constexpr milliseconds kMuxPollStep{40};
constexpr const char* kPartialSuffix = ".partial.mp4";
// A joined file of 128 bytes or less counts as no video, even when ffmpeg exited with 0.
constexpr uint64_t kSmallestVideoBytes = 129;

// Removes a file when the recording ends unless it was let go.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    // An empty path means there is nothing to remove: either no file is known yet or it was let
    // go. The error_code form keeps the destructor from throwing when the file is already gone.
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// The sound capture is told to cancel whenever the recording leaves; after
// a finished capture this does nothing.
struct CancelSoundOnExit {
  const AudioCaptureHandle& handle;
  ~CancelSoundOnExit() { cancel_audio_capture(handle); }
};

// The join's process, killed and reaped on every exit.
struct MuxProcess {
  pid_t pid = -1;
  ~MuxProcess() { kill_encoder_process(pid); }
};

// The phase is text shared with the capture, so it is compared while the session's lock is held.
bool sound_is_recording(const AudioCaptureHandle& handle) {
  std::lock_guard hold(handle.session->lock);
  return std::strcmp(handle.session->phase, "recording") == 0;
}

// The sound capture's value arrived before the video began: its error, or
// a finished file that is no use without the video.
UserError ended_before_video(Result<AudioOutcome> value) {
  if (!value) return value.error();
  std::error_code ec;
  fs::remove(value->path, ec);
  return UserError("声音在录屏开始前已结束");
}

// The value if it is there, or, once the capture has let go of its end of
// the channel without sending, the error that says so.
std::optional<Result<AudioOutcome>> sound_value(AudioOutcomeReceiver& receiver, milliseconds wait) {
  // The order matters. With only the receiver's reference to the slot left, nothing more can be
  // sent, but a value may have come between the time-out and the count. The second, non-waiting
  // receive picks it up before the capture is declared to have ended without a result.
  if (auto value = receiver.receive_for(wait)) return value;
  if (receiver.slot && receiver.slot.use_count() == 1) {
    if (auto value = receiver.receive_for(milliseconds{0})) return value;
    return Result<AudioOutcome>(UserError("所选音源未返回最终结果"));
  }
  return std::nullopt;
}

Result<RecordingResult> record_with_sound(const CaptureItem& item, const RecordingOptions& options,
                                          const std::shared_ptr<RecordingControl>& control, AudioSource source,
                                          const AudioCaptureRig& rig) {
  RecordingControl& c = *control;
  TOVI_TRY(check_recording_options(options));
  {
    std::lock_guard hold(c.state_lock);
    c.phase = "starting_audio";
    c.audio_source = audio_source_name(source);
  }

  // The capture's end stops the video through the recording's own stop
  // flag, for as long as the recording exists.
  auto [sender, receiver] = make_audio_outcome_channel();
  const AudioCaptureOptions sound_options{options.output_dir, sound_capture_limit(options.max_duration), source};
  // An aliasing pointer: it shares ownership with the control block but points at its stop flag.
  // Kept weak, the link does not hold the recording alive, and it expires together with the block.
  const std::weak_ptr<std::atomic<bool>> stop_link = std::shared_ptr<std::atomic<bool>>(control, &c.stop_requested);
  TOVI_ASSIGN_OR_RETURN(const AudioCaptureHandle handle,
                        start_audio_capture(sound_options, std::move(sender), stop_link, rig));
  // Declared after the handle it refers to, so it is destroyed first and the reference stays
  // valid.
  CancelSoundOnExit cancel_sound{handle};
  // Empty until the sound's path is known. Once set, the sound file is removed on every exit,
  // success included, because the join has read it by then.
  RemoveOnExit sound_file;

  const auto start_deadline = Clock::now() + kSoundWait;
  // Polls until the sound records, with cancel looked at first so that it wins over the other
  // outcomes.
  for (;;) {
    if (c.cancelled.load()) return UserError("录屏已取消");
    if (sound_is_recording(handle)) break;
    if (auto value = receiver.receive_for(milliseconds{0})) return ended_before_video(std::move(*value));
    // The sound's own end may be what raised this flag, and its value may have arrived since the
    // check above. It is asked for once more so that the capture's real error is returned instead
    // of the general one.
    if (c.stop_requested.load()) {
      if (auto value = receiver.receive_for(milliseconds{0})) return ended_before_video(std::move(*value));
      return UserError("录屏在声音准备完成前结束");
    }
    if (Clock::now() >= start_deadline) return UserError("所选音源启动超时");
    std::this_thread::sleep_for(kStartPollStep);
  }

  {
    std::lock_guard hold(c.state_lock);
    c.audio = true;
  }
  const RecordingOptions video_options = options;
  // The path that comes back must end in ".partial.mp4", since mux_paths refuses other names.
  Result<RecordingResult> video = run_video_session(item, video_options, control, false);
  if (!video) {
    cancel_audio_capture(handle);
    // The wait is for the sound file's path only: without it the guard could not remove the file.
    // The video's error is returned whatever the sound answers.
    if (auto value = receiver.receive_for(kSoundWait); value && value->ok()) sound_file.path = (*value)->path;
    return video.error();
  }
  // Removes the partial name on every later return. A published video has a different name, so the
  // guard does not touch it.
  RemoveOnExit partial_video{video->path};

  stop_audio_capture(handle);
  const auto stop_deadline = Clock::now() + kSoundWait;
  std::optional<AudioOutcome> sound;
  // Each pass waits up to 50 ms inside sound_value, which paces the loop. A cancel turns the
  // graceful stop into a cancel of the capture, but the loop goes on until the value or the
  // deadline, so that the file's path can reach its guard.
  while (!sound) {
    if (c.cancelled.load()) cancel_audio_capture(handle);
    if (auto value = sound_value(receiver, kStopPollStep)) {
      if (!*value) return value->error();
      sound = std::move(**value);
      sound_file.path = sound->path;
    } else if (Clock::now() >= stop_deadline) {
      return UserError("所选音源停止超时");
    }
  }
  if (c.cancelled.load()) return UserError("录屏已取消");
  {
    std::lock_guard hold(c.state_lock);
    c.phase = "finalizing";
    c.message = "正在对齐并保存声音";
  }
  return finish_with_sound(std::move(*video), *sound, options, c);
}

}  // namespace

// The sound starts before the video and is stopped after it, so it needs the longer limit. 60 s
// gives 70 s, while 3595 s gives 3600 s; comparing before adding keeps the sum within the hour.
std::chrono::nanoseconds sound_capture_limit(std::chrono::nanoseconds recording_limit) {
  if (recording_limit <= seconds{3590}) return recording_limit + seconds{10};
  return seconds{3600};
}

// The cast drops fractions before the range is applied: 5 s gives 15 s, 90.9 s gives 90 s, and
// 3600 s gives 180 s.
std::chrono::seconds mux_stall_seconds(std::chrono::nanoseconds recording_limit) {
  const auto whole = std::chrono::duration_cast<seconds>(recording_limit);
  return std::max(seconds{15}, std::min(whole, seconds{180}));
}

// The gap is always taken as the later instant minus the earlier, so it is never negative; the
// sign lives in the filter and the offset. Sound that began 0.25 s early at 48000 Hz loses 12000
// samples, offset 250. Sound that began 0.1 s late at 44100 Hz is delayed by 4410 samples, offset
// -100. Counting in samples avoids rounding the shift to whole milliseconds.
SoundAlignment sound_alignment(MonoInstant video_zero, MonoInstant sound_start, uint32_t sample_rate) {
  const bool sound_first = video_zero >= sound_start;
  const auto gap = sound_first ? video_zero - sound_start : sound_start - video_zero;
  const double d = std::chrono::duration<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(gap)).count();
  const long long samples = std::max(0LL, std::llround(d * static_cast<double>(sample_rate)));
  const long long ms = std::llround(d * 1000.0);
  const std::string count = std::to_string(static_cast<unsigned long long>(samples));
  if (sound_first) return {"atrim=start_sample=" + count + ",asetpts=PTS-STARTPTS,apad", ms};
  return {"asetpts=PTS-STARTPTS,adelay=" + count + "S:all=1,apad", -ms};
}

// The division is done in floating point: 45 frames at 30 fps are 1.5 s. The fps must be above
// zero.
std::string mux_duration_text(uint64_t frames, uint32_t fps) {
  return shortest_decimal(static_cast<double>(frames) / static_cast<double>(fps));
}

// Turns "a.partial.mp4" into "a.mp4", "a.mux.partial.mp4" and "a.mux.log" in the same folder. The
// suffix is checked before the subtraction, which therefore cannot wrap, and a bare file name
// without a folder is refused.
Result<MuxPaths> mux_paths(const fs::path& partial_video) {
  const std::string name = partial_video.filename().string();
  const size_t suffix = std::strlen(kPartialSuffix);
  if (!is_valid_utf8(name) || !name.ends_with(kPartialSuffix)) return UserError("录屏暂存文件名无效");
  if (!partial_video.has_parent_path() || partial_video.parent_path().empty()) return UserError("录屏暂存目录无效");
  const std::string stem = name.substr(0, name.size() - suffix);
  const fs::path folder = partial_video.parent_path();
  return MuxPaths{folder / (stem + ".mp4"), folder / (stem + ".mux.partial.mp4"), folder / (stem + ".mux.log")};
}

// The filter ends in apad, which pads with silence without end, so "-t" is what ends the output at
// the video's length. "-y" is needed because the output file has already been created to reserve
// its name.
std::vector<std::string> mux_arguments(const fs::path& partial_video, const fs::path& sound, const std::string& filter,
                                       const std::string& duration, const fs::path& mux_partial) {
  return {"-hide_banner", "-loglevel",
          "error",        "-nostdin",
          "-i",           partial_video.string(),
          "-i",           sound.string(),
          "-map",         "0:v:0",
          "-map",         "1:a:0",
          "-c:v",         "copy",
          "-af",          filter,
          "-c:a",         "aac",
          "-b:a",         "192k",
          "-ar",          "48000",
          "-ac",          "2",
          "-t",           duration,
          "-movflags",    "+faststart",
          "-f",           "mp4",
          "-y",           mux_partial.string()};
}

Result<MuxedVideo> mux_audio(const RecordingResult& video, const AudioOutcome& sound, const RecordingOptions& options,
                             RecordingControl& control) {
  TOVI_ASSIGN_OR_RETURN(const MuxPaths paths, mux_paths(video.path));
  // Both names are reserved before ffmpeg runs; whatever the join leaves
  // behind is removed (its output only until it has been published).
  TOVI_ASSIGN_OR_RETURN(const int output_fd, create_new_file(paths.mux_partial));
  ::close(output_fd);
  RemoveOnExit output{paths.mux_partial};
  TOVI_ASSIGN_OR_RETURN(const int log_fd, create_new_file(paths.mux_log));
  RemoveOnExit log{paths.mux_log};

  const SoundAlignment alignment = sound_alignment(video.started, sound.first_sample, sound.sample_rate);
  const std::string duration = mux_duration_text(video.frames, video.fps);

  // Run as the encoder is: its own process group, no address-space bound.
  Command command;
  command.program = options.ffmpeg.string();
  command.args = mux_arguments(video.path, sound.path, alignment.filter, duration, paths.mux_partial);
  command.stdout_file = "/dev/null";
  command.stderr_fd = log_fd;
  command.address_space_limit = 0;
  auto started = spawn_child(command);
  ::close(log_fd);
  if (!started) {
    const UserError& inner = started.error();
    return UserError("无法启动录屏声音封装",
                     inner.causes.empty() ? std::vector<std::string>{inner.message} : inner.causes);
  }
  // Declared after both file guards, so on an early return the process is killed and reaped before
  // its output and log are removed.
  MuxProcess mux{started->pid};
  if (started->stdin_write >= 0) ::close(started->stdin_write);
  if (started->stdout_read >= 0) ::close(started->stdout_read);

  // A long join may take minutes: only one whose output stands still is
  // given up on, and none outlasts the encoder's overall cap.
  const auto stall =
      capture_stall_limit(std::chrono::duration_cast<milliseconds>(mux_stall_seconds(options.max_duration)));
  StallWatch watch(stall);
  const auto cap = Clock::now() + kEncoderFinishCap;
  std::optional<int> exit_code;
  for (;;) {
    if (control.cancelled.load()) return UserError("录屏已取消");
    TOVI_ASSIGN_OR_RETURN(exit_code, poll_encoder_exit(mux.pid));
    if (exit_code) break;
    const auto now = Clock::now();
    if (watch.stalled(output_progress(paths.mux_partial), now) || now >= cap) return UserError("录屏声音封装超时");
    std::this_thread::sleep_for(kMuxPollStep);
  }
  // The log's guard runs only after the returned error has been built, so the log is still there
  // to be read.
  if (*exit_code != 0) return encoder_error("录屏声音封装失败", paths.mux_log);
  std::error_code ec;
  const auto size = fs::file_size(paths.mux_partial, ec);
  if (ec) return os_error(ec.value());
  if (size < kSmallestVideoBytes) return UserError("录屏声音封装未生成有效文件");
  // The last point at which a cancel can keep the joined file from getting its final name.
  if (control.cancelled.load()) return UserError("录屏已取消");
  TOVI_TRY(publish_file(paths.mux_partial, paths.final_video));
  // The output is published, so its guard is disarmed.
  output.path.clear();
  return MuxedVideo{paths.final_video, alignment.offset_ms};
}

Result<RecordingResult> finish_with_sound(RecordingResult video, const AudioOutcome& sound,
                                          const RecordingOptions& options, RecordingControl& control) {
  Result<MuxedVideo> muxed = mux_audio(video, sound, options, control);
  // The frame counts, size and times stay those of the video session; only the path and the
  // sound's facts change.
  if (muxed) {
    video.path = muxed->path;
    video.audio = true;
    video.audio_offset_ms = muxed->offset_ms;
    return video;
  }
  // A cancel also makes the join fail, but must not lead to the silent video being published.
  if (control.cancelled.load()) return UserError("录屏已取消");
  // The picture is worth keeping without its sound.
  TOVI_ASSIGN_OR_RETURN(const MuxPaths paths, mux_paths(video.path));
  // If the join failed because the name itself was unusable, mux_paths has just failed here too
  // and nothing is published.
  TOVI_TRY(publish_file(video.path, paths.final_video));
  video.path = paths.final_video;
  video.audio = false;
  video.audio_offset_ms = 0;
  video.message = kSoundNotSavedMessage;
  {
    // The status had shown sound since the capture began recording, so it is corrected along with
    // the result.
    std::lock_guard hold(control.state_lock);
    control.audio = false;
  }
  return video;
}

Result<RecordingResult> run_recording_with_audio(const CaptureItem& item, const RecordingOptions& options,
                                                 const std::shared_ptr<RecordingControl>& control, AudioSource source,
                                                 const AudioCaptureRig& rig) {
  Result<RecordingResult> recorded = record_with_sound(item, options, control, source, rig);
  // Whatever step a cancel reached first, the recording was cancelled.
  if (!recorded && control->cancelled.load()) return UserError("录屏已取消");
  // Other errors, and a success that was reached despite a late cancel, pass through unchanged.
  return recorded;
}

}  // namespace tovi
