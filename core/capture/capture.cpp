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

Result<Json> show_method(AppState&, const MethodRow&, const JsonArgs& args) {
  return json_result(capture_show(args));
}

Result<Json> stop_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return json_result(capture_stop(state));
}

Result<Json> text_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(capture_text(state, args));
}

Result<Json> list_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(capture_list(state, args));
}

Result<Json> start_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return json_result(capture_start(state));
}

Result<Json> state_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return json_result(capture_state(state));
}

Result<Json> entry_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(capture_entry(state, args));
}

Result<Json> config_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(write_capture_panel(state, arg_at(args, 0)));
}

Result<Json> import_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(capture_import(state, args));
}

Result<Json> delete_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(capture_delete(state, args));
}

Result<Json> organize_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(capture_organize(state, args));
}

Result<Json> reserve_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(reserve_recording(state, args));
}

Result<Json> finalize_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  const Json& path = arg_at(args, 1);
  return json_result(finalize_recording(
      state, recording_id_argument(args),
      path.is_string() ? std::optional<std::string>(path.get<std::string>()) : std::nullopt));
}

Result<Json> discard_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  return json_result(discard_recording(state, args));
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
