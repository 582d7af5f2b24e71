#include "desktop/capture.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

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

void discard_recording(const std::shared_ptr<DesktopState>& state, const std::string& id) {
  auto discarded = core_call(state->core, "captureRecordingDiscard", {Json(id)}, std::chrono::seconds(30));
  if (discarded) return;
  try {
    std::thread(record_host_event, state->diagnostics_paths, std::string("recording_failed")).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "无法记录桌面诊断事件：%s\n", e.what());
  }
}

}  // namespace tovi
