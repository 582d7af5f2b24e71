/*
 * Finds outside programs, runs them as child processes and turns each outcome into output or an
 * error the user can read. A program name becomes a path in resolve_tool, and both run functions
 * fill a Command, hand it to run_child and sort its result into an answer. One run function
 * returns raw bytes; the other returns trimmed text and can be cancelled with the job. The rest
 * reads files under a size cap, makes unique names and checks paths from the host's picker, which
 * pick_json_file chains into a parsed document.
 */
#include "core/toolbox/toolbox_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/runtime/jobs.h"
#include "shared/files.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// The last three lines of a program's standard error, in order, joined by
// line feeds; a final line feed opens no further line, and a carriage
// return before a line feed is dropped.
std::string last_three_lines(std::string_view err) {
  std::string text = to_valid_utf8(err);
  const bool final_feed = !text.empty() && text.back() == '\n';
  // Without this, "a\nb\n" would give a third, empty line and push a useful one out of the last
  // three.
  if (final_feed) text.pop_back();
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last piece counts as fed only when a final line feed was removed above, so a carriage
    // return at the end of unfinished output stays.
    const bool fed = end != std::string::npos || final_feed;
    if (fed && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string joined;
  const size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) joined += '\n';
    joined += lines[i];
  }
  return first_chars(joined, 1000);
}

}  // namespace

Result<std::string> run_tool_process(const fs::path& program, const std::vector<std::string>& args,
                                     int deadline_seconds, size_t cap, const std::optional<fs::path>& stdin_file) {
  Command command;
  command.program = program.string();
  command.args = args;
  command.stdin_file = stdin_file;
  command.capture_stderr = true;
  auto ran = run_child(command, std::chrono::seconds(deadline_seconds), cap);
  if (!ran) return std::move(ran).error();
  ChildRun& run = *ran;
  // The order matters: each stream must be present and read without error before its value is used
  // below, and a timeout is reported ahead of the exit code.
  if (!run.out) return UserError("图片处理输出读取失败");
  if (!*run.out) return std::move(*run.out).error();
  if (!run.err) return UserError("图片处理状态读取失败");
  if (!*run.err) return std::move(*run.err).error();
  if (run.wait_error) return *run.wait_error;
  if (run.timed_out) return UserError("图片处理超时，请降低尺寸后重试");
  if (run.exit_code != 0) return UserError(first_chars(run.err->value(), 1200));
  std::string bytes = std::move(*run.out).value();
  // Exactly `cap` bytes still pass; one more turns the whole result into an error, so callers
  // never get cut-off output.
  if (bytes.size() > cap) return UserError("图片处理输出超过上限");
  return bytes;
}

Result<std::string> run_ffmpeg(AppState& state, const std::vector<std::string>& args, int deadline_seconds,
                               size_t cap) {
  return run_tool_process(resolve_tool(state, "ffmpeg"), args, deadline_seconds, cap);
}

std::function<bool()> job_cancel_poll(AppState& state) {
  using Clock = std::chrono::steady_clock;
  // The first call queries the queue at once, later ones at most every 200 ms; calls in between
  // answer false without a query. The closure holds `state` by reference, so `state` must outlive
  // it.
  return [&state, next = Clock::now()]() mutable {
    const auto now = Clock::now();
    if (now < next) return false;
    next = now + std::chrono::milliseconds(200);
    auto cancelled = job_cancel_requested(state);
    return cancelled && *cancelled;  // a failed query lets the child go on
  };
}

Result<std::string> run_tool_output(AppState& state, const fs::path& program, const std::vector<std::string>& args,
                                    std::chrono::seconds deadline) {
  Command command;
  command.program = program.string();
  command.args = args;
  command.capture_stderr = true;
  // The failure message is built from the last lines of standard error, so the end of a long log
  // matters more than its start.
  command.keep_stderr_tail = true;
  command.stop = job_cancel_poll(state);
  const std::string start_failure = "无法启动 " + program.string();
  auto ran = run_child(command, deadline, kToolOutputCap);
  if (!ran) return UserError::wrap(start_failure, ran.error());
  ChildRun& run = *ran;
  if (!run.out || !run.err) return UserError(start_failure);
  if (!*run.out) return UserError::wrap(start_failure, run.out->error());
  if (!*run.err) return UserError::wrap(start_failure, run.err->error());
  if (run.wait_error) return UserError::wrap(start_failure, *run.wait_error);
  const std::string name = program.filename().string();
  // Cancellation and timeout come before the exit code, so a run ended by either is not reported
  // with whatever the program last printed.
  if (run.stopped) return UserError("任务已取消");
  if (run.timed_out) return UserError(name + "：处理超时");
  if (run.exit_code != 0) return UserError(name + "：" + last_three_lines(run.err->value()));
  if (run.out->value().size() > kToolOutputCap) return UserError(name + "：输出超过上限");
  return trim_unicode_space(to_valid_utf8(run.out->value()));
}

fs::path resolve_tool(const AppState& state, const std::string& name) {
  fs::path path = native_tool_path(state.resources_dir, name);
  // A parent folder marks a path that is already located; only a bare name goes on to the PATH
  // search.
  if (path.has_parent_path()) return path;
  if (name == "ffmpeg" || name == "ffprobe") {
    if (auto found = find_in_path(name)) return *found;
  }
  return path;
}

std::optional<fs::path> probe_tool(const AppState& state, const std::string& name,
                                   const std::vector<std::string>& probe_args) {
  fs::path program = resolve_tool(state, name);
  // This fallback searches PATH for every name, whereas resolve_tool does so for ffmpeg and
  // ffprobe alone.
  if (!is_native_executable(program)) {
    auto found = find_in_path(name);
    if (!found) return std::nullopt;
    program = *found;
  }
  // Only success counts: a failed start, a timeout, a non-zero exit or more than 65536 bytes of
  // output all mean none.
  if (!run_tool_process(program, probe_args, 5, 65536)) return std::nullopt;
  return program;
}

Result<std::string> read_file_capped(const fs::path& path, size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string bytes;
  // The error is kept in `err` and the descriptor closed before either check, so no return path
  // leaks it.
  const int err = read_all_capped(fd, cap, bytes);
  ::close(fd);
  if (err != 0) return os_error(err);
  if (bytes.size() > cap) return UserError("文件超过" + std::to_string(cap / 1048576) + " MiB读取上限");
  return bytes;
}

std::string unique_token() {
  // Shared by all threads; the atomic increment separates calls made within the same millisecond,
  // and the pid separates processes running at once.
  static std::atomic<uint64_t> counter{0};
  return std::to_string(now_ms()) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

Result<std::optional<fs::path>> pick_path(const std::string& mode, const std::vector<std::string>& extensions,
                                          const Json* host_path) {
  // Tested first, because a null would otherwise be treated as text and not as a cancelled choice.
  if (host_path && host_path->is_null()) return std::optional<fs::path>();  // the user cancelled
  const std::string text = host_path ? text_or_empty(*host_path) : std::string();
  if (text.empty()) return UserError(kFilePickerMissing);
  if (text.front() != '/') return UserError("请选择绝对路径");
  const fs::path path(text);
  // With an error code the checks below answer false on a filesystem error instead of throwing.
  std::error_code ec;
  if (mode == "folder") {
    if (!fs::is_directory(path, ec)) return UserError("所选目录不存在");
  } else if (mode == "file") {
    const std::string ext = path.extension().string();
    // Core ML models can be folders, so these two extensions pass as a "file"; they must still be
    // in `extensions` when that list is not empty.
    const bool package = fs::is_directory(path, ec) && (ext == ".mlmodelc" || ext == ".mlpackage");
    if (!package && !fs::is_regular_file(path, ec)) return UserError("所选文件不存在");
    if (!extensions.empty()) {
      // ".JPG" becomes "JPG" and matches "jpg"; a file without an extension matches nothing.
      const std::string bare = ext.empty() ? ext : ext.substr(1);
      bool listed = false;
      for (const auto& allowed : extensions)
        listed = listed || (!bare.empty() && is_valid_utf8(bare) && equal_ignoring_ascii_case(bare, allowed));
      if (!listed) return UserError("所选文件格式不受支持");
    }
  } else if (mode == "save") {
    // Only the parent folder must exist; the target itself may be new or already there.
    if (!fs::is_directory(path.parent_path(), ec)) return UserError("保存位置不存在");
  } else {
    return UserError("未知的文件选择方式");
  }
  return std::optional<fs::path>(path);
}

// The pointer refers into `args`, so it is valid only as long as `args` is alive and unchanged.
const Json* host_choice(const JsonArgs& args, size_t index) {
  if (index >= args.size()) return nullptr;
  const Json& value = args[index];
  return value.is_string() || value.is_null() ? &value : nullptr;
}

Result<std::optional<Json>> pick_json_file(const JsonArgs& args, size_t index, uintmax_t cap, const char* too_large) {
  auto picked = pick_path("file", {"json"}, host_choice(args, index));
  if (!picked) return std::move(picked).error();
  if (!*picked) return std::optional<Json>();
  std::error_code ec;
  const uintmax_t size = fs::file_size(**picked, ec);
  if (ec) return os_error(ec.value());
  // Checking the size first gives the caller's own message; the capped read below still holds the
  // limit if the file grows in between.
  if (size > cap) return UserError(too_large);
  auto bytes = read_file_capped(**picked, cap);
  if (!bytes) return std::move(bytes).error();
  auto parsed = parse_json(*bytes);
  if (!parsed) return std::move(parsed).error();
  return std::optional<Json>(std::move(*parsed));
}

}  // namespace tovi
