// The facts systemInfo reports about the library and the machine: the
// schema version, the number of boards, the bytes a folder's files take and
// the version of the ffmpeg program in use. Each answers a fallback instead
// of failing where systemInfo shows one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/runtime/db.h"

namespace tovi {

// PRAGMA user_version of the library database.
Result<int64_t> library_user_version(Connection& db);

// The number of boards.
Result<int64_t> count_boards(Connection& db);

// Total size of the regular files anywhere below `folder`. Links inside it
// are neither followed nor counted, and entries that cannot be read are
// skipped; a folder that cannot be read counts 0.
uint64_t folder_file_bytes(const std::filesystem::path& folder);

// `program` run with "-version" (at most 5 s, 64 KiB of output): its
// standard output as UTF-8 (invalid bytes replaced), trimmed. The empty
// text when it cannot start, fails, runs too long or says too much.
std::string ffmpeg_version_text(const std::filesystem::path& program);

// The version word of ffmpeg's first line ("ffmpeg version 5.1.6-0+deb12u1
// Copyright ...": its third word), or "内置" when the line is shorter.
std::string ffmpeg_version_word(std::string_view version_text);

// ffmpeg_version_word of the ffmpeg that native_tool_path finds under the
// resources folder (or on PATH).
std::string ffmpeg_version_of(const std::filesystem::path& resources);

}  // namespace tovi
