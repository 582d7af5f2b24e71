/*
 * Answers requests to start a recording, pick a screenshot target or import one with a fixed
 * error, while the status helpers work on the RunningCapture the caller holds. Two paths reach
 * further: hand_off_recording posts an error event to the event loop, and giving up a reservation
 * calls the core.
 */
#include "desktop/capture.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/desktop_state.h"
#include "desktop/diagnostics_runs.h"

namespace tovi {

bool ensure_ui_sta() { return false; }

Json probe_audio_capabilities() {
  return Json{{"microphoneEndpoint", false},
              {"microphonePermissionVerified", false},
              {"reason", "此版本尚未提供录音功能"},
              {"recordingStarted", false},
              {"systemLoopback", false}};
}

Result<Json> begin_recording(const RecordingStart&, std::optional<CaptureSession>&, const LoopProxy&,
                             const std::shared_ptr<DesktopState>&, GtkWidget*) {
  return UserError("此版本尚未提供录制功能");
}

// Edits a copy, so the held capture keeps its own "done"; a status that is not an object passes
// through unchanged.
Json rewrite_recording_status(const RunningCapture* running, const Json& last) {
  if (!running) return last;
  Json status = running->status;
  if (status.is_object() && member_text(status, "phase") == "done") status["phase"] = "saving";
  return status;
}

bool capture_is_selecting(const RunningCapture& capture) {
  return capture.status.is_object() && member_text(capture.status, "phase") == "selecting";
}

// No engine runs a capture in this build, so there is nothing to signal.
void stop_capture(RunningCapture&) {}
void cancel_capture(RunningCapture&) {}

Result<SnapshotPicker> pick_snapshot_target(GtkWidget*, std::function<void(SnapshotOutcome)>) {
  return UserError("此版本尚未提供系统截图");
}

std::string snapshot_failure_message(const UserError& error) { return "截图失败：" + error.joined(); }

Result<Json> import_snapshot(const std::shared_ptr<DesktopState>&, const std::vector<uint8_t>&) {
  return UserError("此版本尚未提供截图入库");
}

void hand_off_recording(std::shared_ptr<DesktopState>, LoopProxy proxy, Json, int64_t id) {
  // The recording stays reserved in the core, whose recovery takes it up
  // at its next start; the page's status says why it was not saved.
  const UserError failure("录制文件无法入库", {"此版本尚未提供录制入库"});
  // `front()` relies on `failure` being built with a cause just above.
  std::fprintf(stderr, "录制文件无法入库：%s\n", failure.causes.front().c_str());
  (void)post_event(
      proxy, UserEvent(user_event::RecordingFinalized{Json{{"message", failure.joined()}, {"phase", "error"}}, id}));
}

void discard_recording(const std::shared_ptr<DesktopState>& state, int64_t id) {
  // Blocks the calling thread for up to 30 seconds, which is why spawn_detached runs it away from
  // its caller.
  auto discarded = core_call(state->core, "captureRecordingDiscard", {Json(id)}, std::chrono::seconds(30));
  if (!discarded) record_host_event_in_background(state->diagnostics_paths, "recording_failed");
}

void spawn_detached(std::shared_ptr<DesktopState> state, int64_t id) {
  try {
    // The thread owns a share of the state, so the core link outlives the caller.
    std::thread([state = std::move(state), id] { discard_recording(state, id); }).detach();
  } catch (const std::system_error& e) {
    // Without a thread nothing is sent to the core, and this line is the only trace.
    std::fprintf(stderr, "无法放弃录制预留：%s\n", e.what());
  }
}

}  // namespace tovi
