// A recording session's finished file becomes a library asset, in place:
// the one final file of the session's own folder, proved not to be written
// any more and to be real MP4 video or WAV audio (ffprobe), is added in one
// write transaction with the project, tag and note fixed at reservation.
// The file is never moved, renamed or deleted here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// Imports the session's file and, when that fails, marks a session that
// may still be imported "failed" (validation_or_import_failed). An
// imported session answers its stored result again (`reused`).
Result<Json> finalize_recording(AppState& state, int64_t id, const std::optional<std::string>& path);

// "ToviRecording-<name>.mp4" for a video session, "ToviAudio-<name>.wav"
// otherwise, <name> of ASCII letters, digits, "_" and "-"; the whole file
// name valid UTF-8 of at most 180 bytes.
bool is_final_recording_name(const std::filesystem::path& path, std::string_view kind);

// ffprobe's view of the file must be MP4 with a sized video stream (video)
// or WAV with sound and no picture (audio), with a positive duration.
Status validate_recording_media(AppState& state, std::string_view kind, const std::filesystem::path& path);

}  // namespace tovi
