// The environment the core runs in: the clock, the random source, opening
// things with the desktop, helper-program lookup, the home folder and the
// memory size. Every function is safe on any thread and keeps no state
// between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tovi {

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
int64_t now_ms();

// Fills the whole buffer from the kernel's random source (getrandom).
Status random_bytes(void* data, size_t size);

// Opens a file, folder or URL with the desktop's default application (GIO).
// True when an application was launched, false when none would take it;
// fails with "无效的打开目标" for a text holding a NUL character.
Result<bool> open_external(std::string_view target);

// Always none: this build does not run on Windows, and reports show null.
std::optional<uint32_t> windows_build_number();

// <resources>/native/bin/<name> when that file is there, else the bare name
// for a PATH search at start.
std::filesystem::path native_tool_path(const std::filesystem::path& resources, const std::string& name);
// True when native_tool_path finds an executable file, or the bare name is
// an executable file in an absolute folder of PATH. Never fails.
bool tool_available(const std::filesystem::path& resources, const std::string& name);

// HOME when set and not empty, else the passwd entry's home, else none.
std::optional<std::filesystem::path> user_home_dir();

// Bytes of physical memory, or none.
std::optional<uint64_t> total_physical_memory();

// The processor's name as the system describes it: the "model name" of the
// first processor in /proc/cpuinfo, else "x86_64".
std::string processor_name();
// The same, read from the text of a cpuinfo file.
std::string processor_name_from_cpuinfo(std::string_view cpuinfo);

}  // namespace tovi
