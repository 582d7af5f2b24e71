// The environment every program runs in: the clock, the random source,
// opening things with the desktop, helper-program lookup, the home folder
// and the memory size. Every function is safe on any thread and keeps no
// state between calls.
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
// The curl program of every download: native/bin/curl under `resources`
// when present, else /usr/bin/curl, never a PATH search. Fails with
// kCurlMissing when there is no such file and kCurlInvalid when it is not
// an executable file.
Result<std::filesystem::path> curl_program(const std::filesystem::path& resources);
// True when native_tool_path finds an executable file, or the bare name is
// an executable file in an absolute folder of PATH. Never fails.
bool tool_available(const std::filesystem::path& resources, const std::string& name);

// The first `name` in an absolute folder of PATH (split on ":") that is a
// native program of this machine (is_native_executable); none when PATH is
// unset or no folder holds one. Relative and empty entries are skipped.
std::optional<std::filesystem::path> find_in_path(const std::string& name);

// True for an x86-64 ELF program this machine can start: "\x7fELF", 64-bit,
// little-endian, EM_X86_64, ET_EXEC or ET_DYN with a program interpreter
// (a PIE, not a shared library), and an execute bit. Never fails.
bool is_native_executable(const std::filesystem::path& path);

// The program of the desktop's default application for files with this
// extension (no dot; ASCII letters and digits only), through the same GIO
// association lookup that open_external uses; none when no application is
// associated or its program cannot be found.
std::optional<std::filesystem::path> default_app_for_extension(std::string_view extension);

// True when opening the file could start a program: it carries an execute
// bit, starts like a program or a script ("\x7fELF", "#!"), or the desktop
// takes its name and first bytes for a program, a script or a launcher
// (".desktop"). A file that cannot be read counts as one. Never fails.
bool is_program_like_file(const std::filesystem::path& path);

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
