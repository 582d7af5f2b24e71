/*
 * Builds the JSON answer that tells the page which native features it may offer. Many features are
 * simply on; the others follow the desktop state, a search for ffmpeg and one audio probe made per
 * call.
 */
#include "desktop/native_capabilities.h"

#include "desktop/capture/audio_probe.h"
#include "desktop/desktop_state.h"
#include "desktop/shell_transfer.h"
#include "shared/platform_desktop.h"

namespace tovi {

namespace {

Json available(bool on) { return Json{{"available", on}}; }

// The reason is sent even when the feature is on, so a reader must look at `available` first.
Json available(bool on, const char* reason) { return Json{{"available", on}, {"reason", reason}}; }

// A missing key or a value that is not a boolean counts as false.
bool is_true(const Json& probe, const char* key) {
  const Json* value = find_member(probe, key);
  return value && value->is_boolean() && value->get<bool>();
}

// Passes the probe's value on unchanged, with null for a missing key, so "not known" stays apart
// from false.
Json copied(const Json& probe, const char* key) {
  const Json* value = find_member(probe, key);
  return value ? *value : Json();
}

}  // namespace

Json native_capabilities(const std::shared_ptr<DesktopState>& state) {
  const Json probe = probe_audio_capabilities();
  // The encoder is only looked for where recording could start at all.
  const bool can_record = state->ui_sta_ready && tool_available(state->resource_root, "ffmpeg");
  // Audio capture needs just one of the two sources: with a microphone but no loopback,
  // `available` is true, `microphone` true and `systemLoopback` false.
  Json features = {
      {"windowTabs", available(true)},
      {"windowPin", available(true)},
      {"fileClipboard", available(true)},
      {"nativeImageClipboard", available(true)},
      {"nativeMediaImport", available(true)},
      {"openWith", available(true)},
      {"nativeShare", available(state->share_sheet_available, kShareUnavailable)},
      {"originalExport", available(true)},
      {"toolboxFileDialog", available(true)},
      {"toolboxInspectorWindow", available(true)},
      {"nativeDrag", available(true)},
      {"restoreProfile", available(state->location.packaged)},
      {"defaultLibrarySwitch", available(default_library_state(state->location))},
      {"captureSnapshot", available(state->ui_sta_ready, "此桌面会话或图形设备不支持系统截图")},
      {"captureRecording", available(can_record, "此桌面会话不支持系统录屏，或安装缺少录屏编码器")},
      {"captureAudio",
       {{"available", is_true(probe, "systemLoopback") || is_true(probe, "microphoneEndpoint")},
        {"microphone", copied(probe, "microphoneEndpoint")},
        {"reason", "没有可用的默认音频设备"},
        {"systemLoopback", copied(probe, "systemLoopback")}}},
      {"multiWindow", available(true)},
  };
  return Json{{"arch", "x86_64"},
              {"features", std::move(features)},
              {"host", "webkitgtk"},
              {"platform", "linux"},
              {"protocolVersion", 1}};
}

}  // namespace tovi
