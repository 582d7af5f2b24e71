// How the toolbox finds and runs its outside programs (ffmpeg, ffprobe,
// the helper programs, Ghostscript): location in the installation or on
// PATH, runs under a deadline with bounded output, probes, capped file
// reads, the host picker's path and unique names. Every toolbox module that
// starts a child goes through here, on top of the one runner run_child.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// The child's standard output when it exits 0 within `deadline_seconds`
// with at most `cap` bytes. Otherwise "图片处理超时，请降低尺寸后重试",
// "图片处理输出超过上限", or (non-zero exit) the first 1,200 characters of
// its standard error. Standard input is `stdin_file`, else the null device.
Result<std::string> run_tool_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     int deadline_seconds, size_t cap,
                                     const std::optional<std::filesystem::path>& stdin_file = std::nullopt);

// run_tool_process on the ffmpeg that resolve_tool finds.
Result<std::string> run_ffmpeg(AppState& state, const std::vector<std::string>& args, int deadline_seconds, size_t cap);

// What run_tool_output keeps of standard output, and the deadline that the
// conversion and video commands pass: long enough for a feature-length
// video on a slow machine, short of holding the job thread for good.
inline constexpr size_t kToolOutputCap = size_t{16} << 20;
inline constexpr std::chrono::seconds kLongToolDeadline = std::chrono::hours(6);

// The child's standard output as trimmed text when it exits 0. A failure
// is the program's file name, "：" and the last three lines of its standard
// error. The whole group is killed at `deadline` ("<name>：处理超时"), when
// standard output passes kToolOutputCap ("<name>：输出超过上限"), or when
// the native job this thread runs is cancelled ("任务已取消").
Result<std::string> run_tool_output(AppState& state, const std::filesystem::path& program,
                                    const std::vector<std::string>& args, std::chrono::seconds deadline);

// The stop poll of a child run under the native job this thread runs:
// asks the job queue, a few times a second, whether the user cancelled.
// On a thread that runs no job it never stops and costs nothing.
std::function<bool()> job_cancel_poll(AppState& state);

// <resources>/native/bin/<name> when that file is there; else, for ffmpeg
// and ffprobe, the native program find_in_path finds; else the bare name
// (a start of it fails with the system's error).
std::filesystem::path resolve_tool(const AppState& state, const std::string& name);

// The working program for `name` (resolve_tool, else PATH) when it exits 0
// on `probe_args` within 5 s; none otherwise.
std::optional<std::filesystem::path> probe_tool(const AppState& state, const std::string& name,
                                                const std::vector<std::string>& probe_args);

// The file's bytes when it holds at most `cap`; else "文件超过<N> MiB读取上限".
Result<std::string> read_file_capped(const std::filesystem::path& path, size_t cap);

// "<ms since epoch>-<pid>-<counter>": distinct for every call in the process.
std::string unique_token();

// A work folder, removed with its content however the work ends (a folder
// left behind costs only space, so a failed removal is ignored).
struct WorkFolder {
  std::filesystem::path path;
  explicit WorkFolder(std::filesystem::path folder) : path(std::move(folder)) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The reason no picker can run: the host must pick and hand the path in.
inline constexpr const char* kFilePickerMissing =
    "当前安装缺少文件选择组件，请通过新版原生宿主选择文件，或安装 toolbox-dialog";

// Checks the path the desktop host's picker chose for mode "file", "folder"
// or "save" (extensions without dot; none allows any). `host_path` null
// (absent) or an empty text fails with the picker sentence; an explicit
// JSON null is a cancelled picker and answers none.
Result<std::optional<std::filesystem::path>> pick_path(const std::string& mode,
                                                       const std::vector<std::string>& extensions,
                                                       const Json* host_path);
// The argument at `index` as pick_path's `host_path`: a string, or an
// explicit null (the user cancelled); any other value, or no argument at
// that position, is no path from the host.
const Json* host_choice(const JsonArgs& args, size_t index);

// The JSON file the host's picker chose for the argument at `index`; none
// when the user cancelled, `too_large` when it holds more than `cap` bytes.
Result<std::optional<Json>> pick_json_file(const JsonArgs& args, size_t index, uintmax_t cap, const char* too_large);

}  // namespace tovi
