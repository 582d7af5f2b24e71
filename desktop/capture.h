// What the desktop shell uses of the capture engines. This build has no
// capture engine yet: the system picker is reported unusable and the audio
// probe finds nothing to record, so the page offers no capture; asking for
// a screenshot or a recording anyway answers that it is not available.
// Giving up a recording reservation already speaks to the core.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/user_event.h"
#include "shared/error.h"
#include "shared/json.h"

typedef struct _GtkWidget GtkWidget;

namespace tovi {

struct DesktopState;

// A screen or audio capture under way, as the event loop holds it.
struct RunningCapture {
  Json status = Json{{"phase", "selecting"}};  // what its engine last reported
};

// The event loop's recording slot: the reservation id and its capture.
struct CaptureSession {
  int64_t id = 0;
  RunningCapture capture;
};

// An open screenshot picker; letting go of it closes the picker.
struct SnapshotPicker {};

// The event loop's screenshot slot: the picker and the request it answers.
struct OpenSnapshotPicker {
  ReplyTarget reply;
  SnapshotPicker picker;
};

// Whether the UI thread can host the system capture picker: never here.
bool ensure_ui_sta();

// The audio capture probe: `systemLoopback` and `microphoneEndpoint` false,
// with the reason.
Json probe_audio_capabilities();

// Starts the reserved recording from the sender's window; on success
// `session` holds it and its end comes back as CaptureOutcome. Answers the
// page's result.
Result<Json> begin_recording(const RecordingStart& start, std::optional<CaptureSession>& session,
                             const LoopProxy& proxy, const std::shared_ptr<DesktopState>& state, GtkWidget* window);

// The status a page is told: the running capture's, or `last` when none
// runs. A finished capture reads "saving" until its hand-off ends.
Json rewrite_recording_status(const RunningCapture* running, const Json& last);

// Whether the capture is still waiting for the user to choose what to
// record.
bool capture_is_selecting(const RunningCapture& capture);

// Asks the capture to end and keep what it recorded / to end and drop it.
void stop_capture(RunningCapture& capture);
void cancel_capture(RunningCapture& capture);

// Opens the screenshot picker owned by `owner`; `done` is called once with
// the outcome (from any thread).
Result<SnapshotPicker> pick_snapshot_target(GtkWidget* owner, std::function<void(SnapshotOutcome)> done);

// The reply text of a screenshot that could not be taken.
std::string snapshot_failure_message(const UserError& error);

// Stores the PNG in the library through the core; answers the import.
Result<Json> import_snapshot(const std::shared_ptr<DesktopState>& state, const std::vector<uint8_t>& png);

// Thread body: hands the finished recording to the core and posts
// RecordingFinalized with what the page should be told and the id.
void hand_off_recording(std::shared_ptr<DesktopState> state, LoopProxy proxy, Json result, int64_t id);

// Asks the core to discard recording `id` (captureRecordingDiscard, 30 s);
// when that fails, records the host event "recording_failed" on a thread
// of its own.
void discard_recording(const std::shared_ptr<DesktopState>& state, int64_t id);

// Starts a detached thread that gives up recording `id` (discard_recording).
void spawn_detached(std::shared_ptr<DesktopState> state, int64_t id);

}  // namespace tovi
