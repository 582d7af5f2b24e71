/*
 * Starts, watches and ends recordings and screenshots for the desktop program, and passes their
 * results on to the asset library. A screen recording or screenshot opens a picker, and a detached
 * watcher thread ends the attempt if the wait runs out. A pick starts a second detached thread
 * that does the capture, while sound-only recordings skip the picker and start their thread at
 * once. Threads share a control, request or session object through shared pointers, and
 * cancellation is a flag in it that they check. Recording threads report by posting events to the
 * loop, carrying the recording's id, and hand_off_recording then has the core import the file.
 */
#include "desktop/capture_control.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <limits>
#include <system_error>
#include <utility>

#include "desktop/capture/capture_display.h"
#include "desktop/capture/recording_with_sound.h"
#include "desktop/capture/video_session.h"
#include "desktop/capture_picker.h"
#include "desktop/desktop_state.h"
#include "desktop/diagnostics_runs.h"
#include "shared/files.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"
#include "shared/platform_texts.h"
#include "shared/test_hooks.h"

namespace tovi {

namespace fs = std::filesystem;

namespace {

constexpr const char kRecordingPickerTitle[] = "选择要录制的窗口或屏幕";
constexpr const char kSnapshotPickerTitle[] = "选择要截图的窗口或屏幕";
constexpr const char kNotImportedMessage[] = "视频已保存。资料库暂未完成导入，可打开保存位置查看。";
constexpr uint32_t kDefaultFps = 30;
// Used for screen and sound-only recordings alike when the page gives no usable maxSeconds.
constexpr int64_t kDefaultMaxSeconds = 600;

// Merges several lambdas into one overload set for std::visit. An alternative that no lambda
// accepts does not compile, so a new variant member shows up at each visit that must handle it.
template <class... F>
struct Visitor : F... {
  using F::operator()...;
};
// C++17 needs this guide to deduce the lambda types from Visitor{...}, because Visitor is an
// aggregate without constructors.
template <class... F>
Visitor(F...) -> Visitor<F...>;

// Both watcher threads take their wait from here, so recordings and screenshots share one limit.
std::chrono::milliseconds picker_wait() {
  return limit_lowered_by(kPickerWaitVariable, std::chrono::duration_cast<std::chrono::milliseconds>(kPickerWait));
}

// A page's whole non-negative number: JSON integers, and floats without a
// fraction. Anything else (another type, a negative or fractional number)
// counts as absent.
std::optional<uint64_t> whole_number(const Json& args, const char* key) {
  // Arguments that are not an object give no value instead of an error, so callers fall back to
  // their defaults.
  const Json* value = args.is_object() ? find_member(args, key) : nullptr;
  if (!value) return std::nullopt;
  // Must come before the signed test, which also accepts unsigned values: 9223372036854775808 read
  // as int64_t would turn negative and count as absent.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) {
    const int64_t n = value->get<int64_t>();
    return n >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(n)) : std::nullopt;
  }
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // The upper bound stays below 2^64 (about 1.845e19), because casting a larger double to
    // uint64_t is undefined. NaN fails the first comparison. So 30.0 gives 30, while 29.97 is cut
    // to 29, differs from the original and counts as absent.
    if (d >= 0 && d < 1.8e19 && d == static_cast<double>(static_cast<uint64_t>(d))) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// Seconds as a duration without overflow: anything beyond two days is out
// of every range the capture accepts anyway.
std::chrono::nanoseconds limit_of(uint64_t seconds) {
  // The cap is applied before the conversion to nanoseconds, which in 64 bits holds only about
  // 9.2e9 seconds. 600 stays 600 s, and 10000000000 becomes 172800 s instead of overflowing.
  return std::chrono::seconds(std::min<uint64_t>(seconds, 86400 * 2));
}

// The type check comes before the realized query, and a null pointer ends the test at once. A
// window that is not realized has no windowing-system surface yet, so it is refused too.
bool is_live_window(GtkWidget* window) { return window && GTK_IS_WINDOW(window) && gtk_widget_get_realized(window); }

// A detached thread running `body`; false when the system refused one.
template <class Body>
Status start_detached(Body&& body, const char* failure) {
  try {
    // Nobody joins this thread, so `body` must own all it uses; callers capture copies and shared
    // pointers. The catch below covers only the failed start: an exception escaping `body` itself
    // ends the whole program.
    std::thread(std::forward<Body>(body)).detach();
  } catch (const std::system_error& e) {
    return os_error(e.code().value(), failure);
  }
  return {};
}

// ---- recordings ----

void run_recording_task(const CaptureItem& item, const RecordingOptions& options, std::optional<AudioSource> sound,
                        const std::shared_ptr<RecordingControl>& control) {
  // Blocks this thread until the recording has ended. Both ways give the same result type, so a
  // single completion path serves video with and without sound.
  Result<RecordingResult> result = sound ? run_recording_with_audio(item, options, control, *sound)
                                         : run_video_only_recording(item, options, control);
  if (result) {
    complete_recording(*control, RecordingDone{std::move(*result)});
  } else {
    complete_recording(*control, RecordingFailed{std::move(result).error()});
  }
}

// The picker's answer, on the UI thread: only what decides the recording's
// way on (the capture itself runs on a thread of its own).
void on_recording_target_picked(const std::optional<CaptureItem>& item, const RecordingOptions& options,
                                std::optional<AudioSource> sound, const std::shared_ptr<RecordingControl>& control) {
  // Comes first, whatever the answer, because the watcher's limit covers only the choosing. If the
  // signal waited for the capture, a recording longer than the picker wait would be ended as timed
  // out.
  signal_picker_settled(*control);
  // The flag is checked as well as the item, since a cancel or time-out may come just before a
  // real pick reaches this callback.
  if (!item || control->cancelled.load()) return complete_recording(*control, RecordingCancelled{});
  // The lambda copies the item and options, because the references passed in need not outlive this
  // callback.
  auto started =
      start_detached([item = *item, options, sound, control] { run_recording_task(item, options, sound, control); },
                     "无法启动录屏线程");
  if (!started) complete_recording(*control, RecordingFailed{std::move(started).error()});
}

// Ends the recording with the time-out when nobody answers the picker in
// time. The failure goes first, while `cancelled` is still clear, so the
// recording ends as this error and not as cancelled; the flag then stops a
// capture that a pick in the last moment may have started.
void watch_recording_picker(std::shared_ptr<RecordingControl> control, CapturePickerRef picker,
                            std::future<void> settled) {
  // Ready means that the picker has answered, with a target or without one; the capture may still
  // be running and is no longer this thread's concern.
  if (settled.wait_for(picker_wait()) == std::future_status::ready) return;
  complete_recording(*control, RecordingFailed{UserError("录屏选择超时，请重新选择窗口或屏幕")});
  control->cancelled.store(true);
  cancel_capture_picker(picker);
}

// ---- screenshots ----

SnapshotOutcome snapshot_outcome(SnapshotResult result) {
  // Each lambda names SnapshotOutcome as its return type because std::visit needs the same type
  // from all of them. `result` is this function's own copy, so the picture's bytes can be moved
  // out.
  return std::visit(Visitor{
                        [](SnapshotPng& png) -> SnapshotOutcome { return std::move(png); },
                        [](SnapshotCancelled&) -> SnapshotOutcome { return CaptureCancelled{}; },
                        [](UserError& error) -> SnapshotOutcome { return std::move(error); },
                    },
                    result);
}

void run_snapshot_task(const std::shared_ptr<SnapshotRequest>& request, const CaptureItem& item) {
  // Whoever set the flag has completed the request already.
  if (request->cancel->load()) return;
  Result<SnapshotPng> shot = capture_snapshot_png(item, request->cancel);
  // Checked again because the flag may have been set during the capture. A cancel then wins over
  // both a finished picture and an error.
  if (request->cancel->load()) return complete_snapshot_request(request, SnapshotCancelled{});
  if (shot) {
    complete_snapshot_request(request, std::move(*shot));
  } else {
    complete_snapshot_request(request, std::move(shot).error());
  }
}

void on_snapshot_target_picked(const std::shared_ptr<SnapshotRequest>& request,
                               const std::optional<CaptureItem>& item) {
  // Unlike the recording's callback, this one sends no signal that the picker has settled, so the
  // watcher's limit goes on running through the capture.
  if (!item || request->cancel->load()) return complete_snapshot_request(request, SnapshotCancelled{});
  auto started = start_detached([request, item = *item] { run_snapshot_task(request, item); }, "无法启动截图线程");
  if (!started) complete_snapshot_request(request, std::move(started).error());
}

// The time-out wins over a capture still running: its flag makes the
// capture drop its picture. The request is completed before the picker is
// asked to close, so the picker's own "cancelled" answer finds it done.
void watch_snapshot_picker(std::shared_ptr<SnapshotRequest> request, CapturePickerRef picker,
                           std::future<void> stopped) {
  // Waits for the request's stop callback, which sets the promise made in pick_snapshot_target.
  if (stopped.wait_for(picker_wait()) == std::future_status::ready) return;
  request->cancel->store(true);
  complete_snapshot_request(request, UserError("截图选择超时，请重新选择窗口或屏幕"));
  cancel_capture_picker(picker);
}

// The staging folder's name and the screenshot's: the wall clock's
// milliseconds.
Result<uint64_t> wall_clock_ms() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return os_error(errno, "无法读取系统时间");
  // Seconds and nanoseconds are both brought to milliseconds, the latter rounded down: 5 s and
  // 123456789 ns give 5000 + 123 = 5123.
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace

SnapshotPicker& SnapshotPicker::operator=(SnapshotPicker&& other) noexcept {
  // Without this test, assigning a picker to itself would cancel its own request.
  if (this != &other) {
    // The request held so far is cancelled before it is replaced, as nothing would be left here to
    // cancel it later. Moving from `other.request` leaves it null, so the other object's
    // destructor cancels nothing.
    if (request) cancel_snapshot(cancel_picker, request);
    request = std::move(other.request);
    cancel_picker = std::move(other.cancel_picker);
  }
  return *this;
}

// Dropping the picker cancels its request, so the owner must keep it for as long as the screenshot
// is wanted. A moved-from picker has no request and does nothing.
SnapshotPicker::~SnapshotPicker() {
  if (request) cancel_snapshot(cancel_picker, request);
}

// The same display test that pick_recording_target and pick_snapshot_target make before they open
// a picker.
bool ensure_ui_sta() { return check_capture_display(gdk_capture_display_name()).available; }

// Builds the complete recording options, not just the encoder's path. Their ranges are checked
// later, by check_recording_options in pick_recording_target.
Result<RecordingOptions> recording_encoder_path(const fs::path& resource_root, const Json& args,
                                                const fs::path& output_dir) {
  fs::path ffmpeg = native_tool_path(resource_root, "ffmpeg");
  // The installation's own tool goes first; PATH is searched only when that lookup gives no
  // absolute path. If both find nothing, the path is empty and the next test reports it.
  if (!ffmpeg.is_absolute()) ffmpeg = find_in_path("ffmpeg").value_or(fs::path());
  std::error_code ec;
  // The overload with an error code does not throw, so a path that cannot be examined counts as a
  // missing encoder.
  if (ffmpeg.empty() || !fs::is_regular_file(ffmpeg, ec)) return UserError("安装中缺少录屏所需的 FFmpeg");
  uint32_t fps = kDefaultFps;
  if (auto asked = whole_number(args, "fps")) {
    // Refused here because the cast below would wrap: 4294967296 would become 0. An absent,
    // negative or fractional fps such as 29.97 never gets this far and keeps the default of 30.
    if (*asked > std::numeric_limits<uint32_t>::max()) return UserError("录屏帧率超出数值范围");
    fps = static_cast<uint32_t>(*asked);
  }
  const uint64_t seconds = whole_number(args, "maxSeconds").value_or(kDefaultMaxSeconds);
  return RecordingOptions{std::move(ffmpeg), output_dir, limit_of(seconds), fps};
}

Result<RecordingHandle> pick_recording_target(const std::shared_ptr<DesktopState>& state, GtkWidget* window,
                                              const RecordingOptions& options, std::optional<AudioSource> sound,
                                              const LoopProxy& proxy, int64_t id) {
  // All checks come before the picker opens, so a refusal leaves no window and no thread behind.
  TOVI_TRY(check_recording_options(options));
  if (auto ui = ensure_ui_sta_for_picker(state->ui_thread); !ui)
    return UserError(kRecordingPickerNeedsUiThread, {ui.error().joined()});
  if (!is_live_window(window)) return UserError("录屏需要有效的应用窗口");
  if (!check_capture_display(gdk_capture_display_name()).available) return UserError(kRecordingUnsupported);

  // The control is filled in completely before the picker and the watcher get hold of it, as
  // either may end the recording from then on.
  auto control = std::make_shared<RecordingControl>();
  std::promise<void> signal;
  std::future<void> settled = signal.get_future();
  control->phase = "selecting";
  control->audio_source = sound ? audio_source_name(*sound) : nullptr;
  // Runs on whichever thread completes the recording, so it holds its own copies of the proxy and
  // id and only posts an event.
  control->completion = [proxy, id](RecordingCompletion completion) {
    post_recording_outcome(proxy, id, std::move(completion));
  };
  // The two ends part here: the control keeps the promise for the picker's callback, and the
  // watcher thread gets the future.
  control->picker_signal.emplace(std::move(signal));

  TOVI_ASSIGN_OR_RETURN(
      CapturePickerRef picker,
      open_capture_picker(window, kRecordingPickerTitle, [options, sound, control](std::optional<CaptureItem> item) {
        on_recording_target_picked(item, options, sound, control);
      }));
  // The future can only be moved, which is why the lambda is mutable. The picker is copied
  // instead, as the failure path and the returned handle below still need it.
  auto watching = start_detached(
      [control, picker, settled = std::move(settled)]() mutable {
        watch_recording_picker(std::move(control), std::move(picker), std::move(settled));
      },
      "无法初始化录屏选择监视器");
  if (!watching) {
    // The picker's "cancelled" answer then finds the recording marked, and
    // nobody waits for its end: the caller discards the reservation.
    control->cancelled.store(true);
    {
      // The lock is released before the picker is cancelled, because the picker's answer leads
      // into complete_recording on this same control.
      std::lock_guard lock(control->completion_lock);
      control->completion = nullptr;
    }
    cancel_capture_picker(picker);
    return std::move(watching).error();
  }
  return RecordingHandle(std::move(control), options.fps, [picker] { cancel_capture_picker(picker); });
}

// Does more than check: valid options also start the capture thread. The returned handle and that
// thread share one session, through which a later stop or cancel reaches the capture.
Result<AudioCaptureHandle> check_audio_options(const AudioCaptureOptions& options, const LoopProxy& proxy, int64_t id,
                                               const AudioCaptureRig& rig) {
  TOVI_TRY(check_audio_capture_options(options));
  AudioCaptureHandle handle{initial_audio_status(), options.source};
  TOVI_TRY(start_detached(
      [options, session = handle.session, proxy, id, rig] {
        // Linux accepts at most 15 characters for a thread name. A longer one is refused, and the
        // result is ignored here, so the thread would just keep its old name.
        pthread_setname_np(pthread_self(), kAudioCaptureThreadName);
        handle_audio_outcome(options, session, proxy, id, rig);
      },
      "无法启动音频录制线程"));
  return handle;
}

Result<Json> begin_recording(const RecordingStart& start, CaptureSlots slots, const LoopProxy& proxy,
                             const std::shared_ptr<DesktopState>& state, GtkWidget* window) {
  // One capture at a time: a recording still being finalized blocks a new one just as a running
  // one does, and so does an open screenshot picker.
  if (slots.held || slots.finalizing) return UserError("请先完成当前录制");
  if (slots.snapshot_picker) return UserError("请先关闭系统截图选择器");
  const Json& args = start.options;
  if (start.source == kRecordScreen) {
    TOVI_ASSIGN_OR_RETURN(RecordingOptions options, recording_encoder_path(state->resource_root, args, start.dir));
    if (!window) return UserError("录屏窗口已经关闭");
    std::optional<AudioSource> sound;
    const Json* asked = args.is_object() ? find_member(args, "sound") : nullptr;
    // A missing sound, one that is not a string, and "none" all mean a silent video. Any other
    // unknown text is an error, so "speaker" is refused while true is ignored.
    if (asked && asked->is_string() && *asked != "none") {
      if (*asked == "system") {
        sound = AudioSource::kSystemLoopback;
      } else if (*asked == "microphone") {
        sound = AudioSource::kMicrophone;
      } else {
        return UserError("录屏音源无效");
      }
    }
    TOVI_ASSIGN_OR_RETURN(RecordingHandle handle,
                          pick_recording_target(state, window, options, sound, proxy, start.id));
    // The status is read before the handle is moved into the slot. The slot is filled last, so a
    // failed start leaves it empty.
    Json status = recording_status_json(handle);
    slots.held.emplace(HeldCapture{start.id, std::move(handle)});
    return status;
  }
  // A source that is neither the screen nor the microphone is recorded as system sound.
  const AudioCaptureOptions options{
      start.dir, limit_of(whole_number(args, "maxSeconds").value_or(kDefaultMaxSeconds)),
      start.source == kRecordMicrophone ? AudioSource::kMicrophone : AudioSource::kSystemLoopback};
  TOVI_ASSIGN_OR_RETURN(AudioCaptureHandle handle, check_audio_options(options, proxy, start.id));
  Json status = audio_status_json(handle);
  slots.held.emplace(HeldCapture{start.id, std::move(handle)});
  return status;
}

// Gives the status as the page should see it; without a running capture the last known one is
// repeated.
Json rewrite_recording_status(RunningCapture* running, const Json& last) {
  if (!running) return last;
  Json status = std::visit(Visitor{
                               [](RecordingHandle& handle) { return recording_status_json(handle); },
                               [](AudioCaptureHandle& handle) { return audio_status_json(handle); },
                           },
                           *running);
  // A finished capture is not yet in the library, so "done" is shown as "saving". The final "done"
  // is set by hand_off_recording, after the core has answered.
  if (member_text(status, "phase") == "done") status["phase"] = "saving";
  return status;
}

// Only screen recordings have a picker, so a sound recording is never selecting.
bool capture_is_selecting(RunningCapture& capture) {
  auto* recording = std::get_if<RecordingHandle>(&capture);
  return recording && member_text(recording_status_json(*recording), "phase") == "selecting";
}

void stop_capture_session(RunningCapture& capture) {
  std::visit(Visitor{
                 [](RecordingHandle& handle) { stop_recording_session(handle); },
                 [](AudioCaptureHandle& handle) { stop_audio_capture(handle); },
             },
             capture);
}

void cancel_capture_session(RunningCapture& capture) {
  std::visit(Visitor{
                 [](RecordingHandle& handle) { cancel_recording_session(handle); },
                 [](AudioCaptureHandle& handle) { cancel_audio_capture(handle); },
             },
             capture);
}

Result<SnapshotPicker> pick_snapshot_target(const std::shared_ptr<DesktopState>& state, GtkWidget* owner,
                                            std::function<void(SnapshotOutcome)> done) {
  TOVI_TRY(ensure_ui_sta_for_picker(state->ui_thread));
  if (!is_live_window(owner)) return UserError("截图需要有效的应用窗口");
  if (!check_capture_display(gdk_capture_display_name()).available) return UserError(kSnapshotUnsupported);

  // The promise sits in a shared pointer because a std::function must be copyable and a promise is
  // not. Setting it a second time would throw, so the request may call its stop callback only
  // once.
  auto stop = std::make_shared<std::promise<void>>();
  std::future<void> stopped = stop->get_future();
  auto request = make_snapshot_request(
      [done = std::move(done)](SnapshotResult result) { done(snapshot_outcome(std::move(result))); },
      [stop] { stop->set_value(); });
  TOVI_ASSIGN_OR_RETURN(CapturePickerRef picker,
                        open_capture_picker(owner, kSnapshotPickerTitle, [request](std::optional<CaptureItem> item) {
                          on_snapshot_target_picked(request, item);
                        }));
  auto watching = start_detached(
      [request, picker, stopped = std::move(stopped)]() mutable {
        watch_snapshot_picker(std::move(request), std::move(picker), std::move(stopped));
      },
      "无法启动截图选择监视器");
  if (!watching) {
    // Nobody waits for this request: the caller answers the failure.
    request->cancel->store(true);
    {
      // As with recordings, the lock ends before the picker is cancelled, since the picker's
      // answer tries to complete this request.
      std::lock_guard lock(request->completion_lock);
      request->completion = nullptr;
    }
    cancel_capture_picker(picker);
    return std::move(watching).error();
  }
  return SnapshotPicker(std::move(request), [picker] { cancel_capture_picker(picker); });
}

std::string snapshot_failure_message(const UserError& error) { return "截图失败：" + error.joined(); }

// Writes the picture to a private staging folder inside the library, lets the core import it from
// there, and removes both again. It blocks for up to 30 seconds on the core call.
Result<Json> import_snapshot(const std::shared_ptr<DesktopState>& state, const SnapshotPng& shot) {
  TOVI_ASSIGN_OR_RETURN(const uint64_t ms, wall_clock_ms());
  auto library = canonical_path(state->location.library_dir);
  if (!library) return UserError("无法为截图创建临时目录", {library.error().joined()});
  // Process id and time keep the names apart: process 4242 at 5123 ms gets ".capture-4242-5123".
  // Should the folder exist all the same, mkdir fails and its contents stay untouched.
  const fs::path staging = *library / (".capture-" + std::to_string(getpid()) + "-" + std::to_string(ms));
  if (::mkdir(staging.c_str(), 0700) != 0) return os_error(errno, "无法为截图创建临时目录");
  const fs::path file = staging / ("截图-" + std::to_string(ms) + ".png");
  // Only a starting value; both branches below replace it. The error is kept instead of returned
  // at once, so that the cleanup runs in either case.
  Result<Json> imported = UserError("无法暂存截图");
  const std::string_view bytes(reinterpret_cast<const char*>(shot.png.data()), shot.png.size());
  if (auto written = write_new_file(file, bytes); !written) {
    imported = UserError("无法暂存截图", {written.error().joined()});
  } else {
    imported =
        core_call(state->core, "captureImport", {Json::array({file.string()}), Json(false)}, std::chrono::seconds(30));
  }
  std::error_code ec;
  // File first, then folder, because fs::remove deletes only an empty directory. Failures land in
  // `ec` and do not change the import's result.
  fs::remove(file, ec);
  fs::remove(staging, ec);
  if (!imported) return std::move(imported).error();
  // A successful call without any asset is still a failure for the user, as there would be nothing
  // to show.
  if (!imported->is_array() || imported->empty()) return UserError("截图已经生成，但资料库未返回素材编号");
  return Json{{"assets", std::move(*imported)}, {"height", shot.height}, {"width", shot.width}};
}

// Turns the three ways a recording can end into one event. The JSON's "path" is what
// hand_off_recording later passes to the core.
void post_recording_outcome(const LoopProxy& proxy, int64_t id, RecordingCompletion completion) {
  RecordingEnd end =
      std::visit(Visitor{
                     [](RecordingDone& done) -> RecordingEnd {
                       const RecordingResult& r = done.result;
                       Json outcome{{"audio", r.audio},   {"durationMs", r.duration_ms}, {"frames", r.frames},
                                    {"height", r.height}, {"path", r.path.string()},     {"width", r.width}};
                       // The sound was lost but the video kept: said beside the assets.
                       if (!r.message.empty()) outcome["message"] = r.message;
                       return outcome;
                     },
                     [](RecordingCancelled&) -> RecordingEnd { return CaptureCancelled{}; },
                     [](RecordingFailed& failed) -> RecordingEnd { return std::move(failed.error); },
                 },
                 completion);
  (void)post_event(proxy, UserEvent(user_event::CaptureOutcome{std::move(end), id}));
}

void handle_audio_outcome(const AudioCaptureOptions& options, std::shared_ptr<CaptureSession> session,
                          const LoopProxy& proxy, int64_t id, const AudioCaptureRig& rig) {
  // The capture runs to its end on this thread; settling then tells whether it was cancelled. A
  // cancel wins over any result, which is why `end` starts out as cancelled.
  AudioSettled settled = settle_audio_capture(*session, run_audio_capture(options, *session, rig));
  RecordingEnd end = CaptureCancelled{};
  if (!settled.cancelled) {
    if (settled.result) {
      const AudioOutcome& sound = *settled.result;
      end = Json{{"audio", true},          {"channels", sound.channels},  {"durationMs", sound.duration_ms},
                 {"frames", sound.frames}, {"path", sound.path.string()}, {"sampleRate", sound.sample_rate}};
    } else {
      end = std::move(settled.result).error();
    }
  }
  (void)post_event(proxy, UserEvent(user_event::CaptureOutcome{std::move(end), id}));
}

void hand_off_recording(std::shared_ptr<DesktopState> state, LoopProxy proxy, Json outcome, int64_t id) {
  const Json* path = find_member(outcome, "path");
  // May block for up to 1800 seconds, half an hour, so this must not run on the UI thread. A
  // missing path is sent as JSON null.
  auto finalized =
      core_call(state->core, "captureRecordingFinalize", {Json(id), path ? *path : Json()}, std::chrono::seconds(1800));
  outcome["phase"] = "done";
  // A failed call, a reply without an "assetIds" array and an empty array are all treated alike:
  // the phase is "done", but the message says that the import is incomplete.
  const Json* ids = finalized ? find_member(*finalized, "assetIds") : nullptr;
  if (ids && ids->is_array() && !ids->empty()) {
    outcome["assets"] = *ids;
  } else {
    // The core's own words stay in its log; the user learns where the file is.
    record_host_event_in_background(state->diagnostics_paths, "recording_failed");
    // Replaces a message already in the outcome, such as the one about lost sound.
    outcome["message"] = kNotImportedMessage;
  }
  (void)post_event(proxy, UserEvent(user_event::RecordingFinalized{std::move(outcome), id}));
}

void discard_recording(const std::shared_ptr<DesktopState>& state, int64_t id) {
  auto discarded = core_call(state->core, "captureRecordingDiscard", {Json(id)}, std::chrono::seconds(30));
  if (!discarded) record_host_event_in_background(state->diagnostics_paths, "recording_failed");
}

// Gives the reservation up on a thread of its own, because the core call may take 30 seconds. If
// no thread can be started, the error is only printed and the core is not called.
void spawn_detached(std::shared_ptr<DesktopState> state, int64_t id) {
  auto started = start_detached([state = std::move(state), id] { discard_recording(state, id); }, "无法放弃录制预留");
  if (!started) std::fprintf(stderr, "%s\n", started.error().joined().c_str());
}

}  // namespace tovi
