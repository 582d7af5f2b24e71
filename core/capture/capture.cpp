#include "core/capture/capture.h"

#include <optional>
#include <string>

#include "core/capture/capture_entries.h"
#include "core/capture/capture_import.h"
#include "core/capture/capture_panel.h"
#include "core/capture/recording_import.h"
#include "core/capture/recording_sessions.h"

namespace tovi {
namespace {

MethodOutcome show_method(AppState&, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(capture_show(args));
}

MethodOutcome stop_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return MethodOutcome::from(capture_stop(state));
}

MethodOutcome text_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(capture_text(state, args));
}

MethodOutcome list_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(capture_list(state, args));
}

MethodOutcome start_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return MethodOutcome::from(capture_start(state));
}

MethodOutcome state_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return MethodOutcome::from(capture_state(state));
}

MethodOutcome entry_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(capture_entry(state, args));
}

MethodOutcome config_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(write_capture_panel(state, arg_at(args, 0)));
}

MethodOutcome import_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(capture_import(state, args));
}

MethodOutcome delete_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(capture_delete(state, args));
}

MethodOutcome organize_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(capture_organize(state, args));
}

MethodOutcome reserve_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(reserve_recording(state, args));
}

MethodOutcome finalize_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  const Json& path = arg_at(args, 1);
  return MethodOutcome::from(finalize_recording(
      state, recording_id_argument(args),
      path.is_string() ? std::optional<std::string>(path.get<std::string>()) : std::nullopt));
}

MethodOutcome discard_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return MethodOutcome::from(discard_recording(state, args));
}

constexpr MethodRow kRows[] = {
    {.name = "captureRecordingReserve", .run = reserve_method, .failure_code = DiagnosticCode::kRecordingFailed},
    {.name = "captureRecordingFinalize", .run = finalize_method, .failure_code = DiagnosticCode::kRecordingFailed},
    {.name = "captureRecordingDiscard", .run = discard_method, .failure_code = DiagnosticCode::kRecordingFailed},
    {.name = "captureShow", .run = show_method},
    {.name = "captureStop", .run = stop_method},
    {.name = "captureText", .run = text_method},
    {.name = "captureList", .run = list_method},
    {.name = "captureStart", .run = start_method},
    {.name = "captureState", .run = state_method},
    {.name = "captureEntry", .run = entry_method},
    {.name = "captureConfig", .run = config_method},
    {.name = "captureImport", .run = import_method},
    {.name = "captureDelete", .run = delete_method},
    {.name = "captureOrganize", .run = organize_method},
};

}  // namespace

MethodRows capture_methods() { return kRows; }

MethodFamily capture_method_family() { return {.prefix = "capture", .unknown_message = "未知操作盘指令"}; }

void stop_capture(AppState& state) { (void)capture_stop(state); }

}  // namespace tovi
