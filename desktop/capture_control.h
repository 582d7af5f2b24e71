// The desktop program's side of capture: the controller the event loop
// calls for the page's recording methods (one capture at a time, a screen
// recording picked in the capture picker or an audio-only capture), the
// pickers' answers and their 150-s watch, and the hand-off of what was
// captured to the core. Everything here but the thread bodies runs on the
// UI thread; the threads reach the UI thread only by posting UserEvents.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/capture/audio_capture.h"
#include "desktop/capture/recording_control.h"
#include "desktop/capture/screenshot.h"
#include "desktop/user_event.h"
#include "shared/error.h"
#include "shared/json.h"

typedef struct _GtkWidget GtkWidget;

namespace tovi {

struct DesktopState;

// How long a picker waits for the user before it gives up.
inline constexpr std::chrono::seconds kPickerWait{150};
// A test may shorten it (milliseconds).
inline constexpr const char* kPickerWaitVariable = "TOVI_TEST_CAPTURE_PICKER_MS";

// A screen recording or an audio-only capture under way.
using RunningCapture = std::variant<RecordingHandle, AudioCaptureHandle>;

// The event loop's recording slot: the core's reservation id and the
// capture recording into its folder.
struct HeldCapture {
  int64_t id = 0;
  RunningCapture capture;
};

// An open screenshot picker. Dropping it closes the picker and completes
// its request as cancelled (nothing once the request has completed).
struct SnapshotPicker {
  std::shared_ptr<SnapshotRequest> request;
  std::function<void()> cancel_picker;

  SnapshotPicker() = default;
  SnapshotPicker(std::shared_ptr<SnapshotRequest> r, std::function<void()> cancel)
      : request(std::move(r)), cancel_picker(std::move(cancel)) {}
  SnapshotPicker(SnapshotPicker&&) noexcept = default;
  SnapshotPicker& operator=(SnapshotPicker&& other) noexcept;
  SnapshotPicker(const SnapshotPicker&) = delete;
  SnapshotPicker& operator=(const SnapshotPicker&) = delete;
  ~SnapshotPicker();
};

// The event loop's screenshot slot: the picker and the request it answers.
struct OpenSnapshotPicker {
  ReplyTarget reply;
  SnapshotPicker picker;
};

// Whether this desktop can capture at all (an X11 display with Composite
// and RandR under GDK); asked once on the UI thread at start-up.
bool ensure_ui_sta();

// The sound sources this machine offers, for the page's capability answer.
Json probe_audio_capabilities();

// What the UI thread holds for captures, as begin_recording reads it.
struct CaptureSlots {
  std::optional<HeldCapture>& held;
  const std::optional<int64_t>& finalizing;
  const std::optional<OpenSnapshotPicker>& snapshot_picker;
};

// Starts the reserved capture for the page of `window`: a screen recording
// opens the picker, an audio-only capture starts at once. On success the
// slot holds it, its end comes back as CaptureOutcome, and the answer is
// the new capture's status.
Result<Json> begin_recording(const RecordingStart& start, CaptureSlots slots, const LoopProxy& proxy,
                             const std::shared_ptr<DesktopState>& state, GtkWidget* window);

// A screen recording's options from the page's arguments: the encoder
// (native/bin/ffmpeg under the resources, else the system's, absolute),
// `fps` (30) and `maxSeconds` (600). The ranges are checked when the
// picker opens.
Result<RecordingOptions> recording_encoder_path(const std::filesystem::path& resource_root, const Json& args,
                                                const std::filesystem::path& output_dir);

// Starts an audio-only capture on its own thread; its end is posted as
// CaptureOutcome for reservation `id`.
Result<AudioCaptureHandle> check_audio_options(const AudioCaptureOptions& options, const LoopProxy& proxy, int64_t id,
                                               const AudioCaptureRig& rig = {});

// Opens the recording picker owned by `window`. The recording starts on a
// thread of its own once a target is picked; its end is posted as
// CaptureOutcome for reservation `id`.
Result<RecordingHandle> pick_recording_target(const std::shared_ptr<DesktopState>& state, GtkWidget* window,
                                              const RecordingOptions& options, std::optional<AudioSource> sound,
                                              const LoopProxy& proxy, int64_t id);

// The status a page is told: the held capture's live status, or `last`
// when none is held. A finished capture reads "saving" until its hand-off
// ends.
Json rewrite_recording_status(RunningCapture* running, const Json& last);

// Whether the held capture is a recording still waiting for its target.
bool capture_is_selecting(RunningCapture& capture);

// The page's stop and cancel; neither waits.
void stop_capture_session(RunningCapture& capture);
void cancel_capture_session(RunningCapture& capture);

// Opens the screenshot picker owned by `owner`; `done` is called once with
// the outcome, from another thread.
Result<SnapshotPicker> pick_snapshot_target(const std::shared_ptr<DesktopState>& state, GtkWidget* owner,
                                            std::function<void(SnapshotOutcome)> done);

// The reply text of a screenshot that could not be taken.
std::string snapshot_failure_message(const UserError& error);

// Stages the screenshot in the library folder and imports it through the
// core: {"assets", "width", "height"}.
Result<Json> import_snapshot(const std::shared_ptr<DesktopState>& state, const SnapshotPng& shot);

// The completion of a screen recording: posts its end as CaptureOutcome.
void post_recording_outcome(const LoopProxy& proxy, int64_t id, RecordingCompletion completion);

// Body of an audio-only capture's thread: the capture, its final phase and
// the posted end.
void handle_audio_outcome(const AudioCaptureOptions& options, std::shared_ptr<CaptureSession> session,
                          const LoopProxy& proxy, int64_t id, const AudioCaptureRig& rig = {});

// Thread body: hands the finished capture to the core and posts
// RecordingFinalized with what the page should be told.
void hand_off_recording(std::shared_ptr<DesktopState> state, LoopProxy proxy, Json outcome, int64_t id);

// Asks the core to discard recording `id` (captureRecordingDiscard, 30 s);
// when that fails, records the host event "recording_failed" on a thread
// of its own.
void discard_recording(const std::shared_ptr<DesktopState>& state, int64_t id);

// Starts a detached thread that gives up recording `id` (discard_recording).
void spawn_detached(std::shared_ptr<DesktopState> state, int64_t id);

}  // namespace tovi
