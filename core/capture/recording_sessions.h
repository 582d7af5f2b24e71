// Recording sessions: before the desktop program records, it reserves a
// session, which is a durable row and an empty folder of its own in
// <library>/collected/recordings/<id>. The finished file is imported in
// place (recording_import.h); a cancelled capture discards its session,
// which removes nothing on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

inline constexpr const char* kReservedPathMissing = "采集预留路径不存在";
inline constexpr const char* kReservedPathLink = "采集预留路径必须是普通文件或目录，不能使用链接";

// A row of recording_sessions; `config` is null when its text is not JSON.
struct RecordingSession {
  std::string kind;
  std::string state;
  std::string directory;
  std::string final_path;
  std::optional<int64_t> asset_id;
  Json config;
};

Result<RecordingSession> load_recording_session(AppState& state, int64_t id);

// <library>/collected/recordings with the library folder in canonical form;
// with `create` each of the two folders is made when missing. Both must be
// plain folders (check_reserved_path).
Result<std::filesystem::path> recordings_dir(const std::filesystem::path& library, bool create);

// Accepts a plain folder, judged on the path's own metadata: a symbolic
// link, a file or a folder on another device than its parent (a mount
// point) is refused with its sentence.
Status check_reserved_path(const std::filesystem::path& path);

// The session id argument: an integer as given, any other value 0.
int64_t recording_id_argument(const JsonArgs& args);

// captureRecordingReserve and captureRecordingDiscard.
Result<Json> reserve_recording(AppState& state, const JsonArgs& args);
Result<Json> discard_recording(AppState& state, const JsonArgs& args);

}  // namespace tovi
