// The pinned source checkpoint of the speech model: recognising and
// verifying a folder that holds its three files, finding a local copy
// (TOVI_SPEECH_SOURCE, then the user's model hub cache), and the
// resumable download of the files from the model hub with byte progress.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// Each pinned file is a regular file (not a link) of exactly its pinned
// size in `folder`. Reads no content.
bool speech_source_files_present(const std::filesystem::path& folder);

// Each pinned file, in order, has its pinned size and digest; the first
// that differs fails with "语音模型文件校验失败：<name>".
Status verify_speech_source_files(const std::filesystem::path& folder);

// The SHA-256 of a file's bytes in lower-case hex, read as a stream.
Result<std::string> speech_file_sha256(const std::filesystem::path& path);

// A folder holding the pinned files: TOVI_SPEECH_SOURCE when it is an
// absolute path that holds them, else the pinned revision's snapshot in
// ~/.cache/huggingface/hub; none otherwise.
std::optional<std::filesystem::path> find_local_speech_source();

// Downloads the pinned files into `folder`, each through "<name>.part"
// (kept across failures and resumed from its end) and moved to its name
// once verified; files already complete are kept. Progress goes to the
// job's progress row, the job's message names the file in transfer, and
// the download client logs to `log_path`.
Status download_speech_model(AppState& state, std::string_view token, const std::filesystem::path& folder,
                             const std::filesystem::path& log_path);

}  // namespace tovi
