#include "desktop/capture/recording_control.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <type_traits>

#include "shared/paths.h"

namespace tovi {

namespace {

bool is_final_phase(std::string_view phase) { return phase == "done" || phase == "error" || phase == "cancelled"; }

std::string read_phase(RecordingControl& control) {
  std::lock_guard lock(control.state_lock);
  return control.phase;
}

// Under a cancel the recording's own file must not stay behind: a Done end
// turns into Cancelled once its file is gone, or into a failure naming the
// file that could not be removed.
RecordingCompletion settle_cancelled(RecordingCompletion completion) {
  auto* done = std::get_if<RecordingDone>(&completion);
  if (!done) return RecordingCancelled{};
  std::error_code ec;
  std::filesystem::remove(done->result.path, ec);
  if (!ec) return RecordingCancelled{};
  return RecordingFailed{
      UserError("录屏已停止，但无法清理取消的自有视频 " + path_text(done->result.path) + "：" + ec.message())};
}

}  // namespace

RecordingHandle& RecordingHandle::operator=(RecordingHandle&& other) noexcept {
  if (this != &other) {
    if (control) cancel_recording_session(*this);
    control = std::move(other.control);
    fps = other.fps;
    cancel_picker = std::move(other.cancel_picker);
  }
  return *this;
}

RecordingHandle::~RecordingHandle() {
  if (control) cancel_recording_session(*this);
}

Status check_recording_options(const RecordingOptions& options) {
  std::error_code ec;
  const auto ffmpeg_status = std::filesystem::status(options.ffmpeg, ec);
  if (!options.ffmpeg.is_absolute() || ec || !std::filesystem::exists(ffmpeg_status) ||
      std::filesystem::is_directory(ffmpeg_status))
    return UserError("录屏需要已打包的FFmpeg绝对路径");
  if (!options.output_dir.is_absolute()) return UserError("录屏输出目录必须为绝对路径");
  if (options.fps < 1 || options.fps > 60) return UserError("录屏帧率必须在1到60之间");
  if (options.max_duration < std::chrono::seconds(1) || options.max_duration > std::chrono::seconds(3600))
    return UserError("录屏时长上限必须在1秒到1小时之间");
  return {};
}

void stop_recording_session(RecordingHandle& handle) {
  if (!handle.control) return;
  handle.control->stop_requested.store(true);
  if (read_phase(*handle.control) == "selecting") cancel_recording_session(handle);
}

void cancel_recording_session(RecordingHandle& handle) {
  if (!handle.control) return;
  RecordingControl& control = *handle.control;
  const std::string phase = read_phase(control);
  if (is_final_phase(phase)) return;
  control.cancelled.store(true);
  // The picker may already have answered; closing it then fails, which
  // changes nothing.
  if (handle.cancel_picker) {
    try {
      handle.cancel_picker();
    } catch (...) {
    }
  }
  if (phase == "selecting") complete_recording(control, RecordingCancelled{});
}

Json recording_status_json(RecordingHandle& handle) {
  RecordingControl& control = *handle.control;
  std::lock_guard lock(control.state_lock);
  int64_t elapsed_ms = 0;
  if (control.started) {
    const auto since = std::chrono::steady_clock::now() - *control.started;
    elapsed_ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
  // nlohmann's object is a std::map: the keys come out in ascending byte order.
  Json status = Json::object();
  status["phase"] = control.phase;
  status["width"] = control.width;
  status["height"] = control.height;
  status["fps"] = handle.fps;
  status["elapsedMs"] = elapsed_ms;
  status["sourceFrames"] = control.source_frames.load();
  status["encodedFrames"] = control.encoded_frames.load();
  status["message"] = control.message;
  status["audio"] = control.audio;
  status["audioRequested"] = control.audio_source != nullptr;
  status["audioSource"] = control.audio_source ? Json(control.audio_source) : Json(nullptr);
  return status;
}

void signal_picker_settled(RecordingControl& control) {
  std::optional<std::promise<void>> signal;
  {
    std::lock_guard lock(control.picker_lock);
    signal.swap(control.picker_signal);
  }
  if (!signal) return;
  try {
    signal->set_value();
  } catch (const std::future_error&) {
    // The monitor already heard, or gave up waiting: nothing to wake.
  }
}

void complete_recording(RecordingControl& control, RecordingCompletion completion) {
  RecordingCallback callback;
  {
    std::lock_guard lock(control.completion_lock);
    callback.swap(control.completion);
  }
  // A later end (a picker time-out after the recording's own end, a late
  // picker answer) is dropped as it is; its file is never touched.
  if (!callback) return;
  if (control.cancelled.load()) completion = settle_cancelled(std::move(completion));
  signal_picker_settled(control);
  {
    std::lock_guard lock(control.state_lock);
    if (auto* failed = std::get_if<RecordingFailed>(&completion)) {
      control.phase = "error";
      control.message = failed->error.message;
    } else if (std::holds_alternative<RecordingCancelled>(completion)) {
      control.phase = "cancelled";
    } else {
      control.phase = "done";
    }
  }
  // The callback never runs on the caller's thread: callers hold locks of
  // their own (the UI thread's controller, the recording thread's cleanup).
  // When no thread can be started the end is still shown by the phase; the
  // callback, already taken out, can never run twice.
  try {
    std::thread([callback = std::move(callback), completion = std::move(completion)]() mutable {
      callback(std::move(completion));
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace tovi
