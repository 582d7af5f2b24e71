/*
 * Binds the capture method names to their handlers and hands the rows to the method table. Most
 * rows use a handler template directly, while two small functions adapt calls whose arguments need
 * other treatment. Stopping at the end of service calls the same function as the captureStop row.
 */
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

// The state goes unused: the parameter is there only because every row's handler has this
// signature.
Result<Json> show_method(AppState&, const MethodRow&, const JsonArgs& args) { return json_result(capture_show(args)); }

Result<Json> finalize_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  // A path that is not a string is passed on as nullopt rather than refused here; an empty string
  // still counts as a path.
  const Json& path = arg_at(args, 1);
  return json_result(
      finalize_recording(state, recording_id_argument(args),
                         path.is_string() ? std::optional<std::string>(path.get<std::string>()) : std::nullopt));
}

// No row sets read_only, not even captureList or captureState. Only the three recording rows name
// a failure code; the others keep the default.
constexpr MethodRow kRows[] = {
    {.name = "captureRecordingReserve",
     .run = args_handler<reserve_recording>,
     .failure_code = DiagnosticCode::kRecordingFailed},
    {.name = "captureRecordingFinalize", .run = finalize_method, .failure_code = DiagnosticCode::kRecordingFailed},
    {.name = "captureRecordingDiscard",
     .run = args_handler<discard_recording>,
     .failure_code = DiagnosticCode::kRecordingFailed},
    {.name = "captureShow", .run = show_method},
    {.name = "captureStop", .run = state_handler<capture_stop>},
    {.name = "captureText", .run = args_handler<capture_text>},
    {.name = "captureList", .run = args_handler<capture_list>},
    {.name = "captureStart", .run = state_handler<capture_start>},
    {.name = "captureState", .run = state_handler<capture_state>},
    {.name = "captureEntry", .run = args_handler<capture_entry>},
    {.name = "captureConfig", .run = first_arg_handler<write_capture_panel>},
    {.name = "captureImport", .run = args_handler<capture_import>},
    {.name = "captureDelete", .run = args_handler<capture_delete>},
    {.name = "captureOrganize", .run = args_handler<capture_organize>},
};

}  // namespace

MethodRows capture_methods() { return kRows; }

MethodFamily capture_method_family() { return {.prefix = "capture", .unknown_message = "未知操作盘指令"}; }

// The result is dropped, so the caller cannot tell a failed stop from a successful one.
void stop_capture(AppState& state) { (void)capture_stop(state); }

}  // namespace tovi
