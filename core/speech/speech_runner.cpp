/*
 * Runs a child program for a speech job and turns its end into log text or an error.
 * run_speech_process empties the logs, points the child's output at them and gives run_child a
 * stop callback. That callback polls the cancel flags and the watched file, and leaves its reason
 * in the local `failure`. The reason is read before the child's own end state, which would
 * otherwise hide why it was stopped.
 */
#include "core/speech/speech_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/models/model_requests.h"
#include "core/speech/speech_jobs.h"
#include "core/speech/speech_model.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLogReadBytes = 262144;
constexpr size_t kErrorTailChars = 900;
constexpr auto kPollEvery = std::chrono::milliseconds(120);
constexpr auto kReportEvery = std::chrono::milliseconds(500);
// No limit: run_child takes a century as none.
constexpr auto kNoLimit = std::chrono::hours(24 * 365 * 100);

Status create_log(const fs::path& path) {
  // O_TRUNC matters on a repeated run: exit_failure quotes this file and must not find an earlier
  // run's words in it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno, "无法创建日志文件：" + path_text(path));
  ::close(fd);
  return {};
}

uint64_t current_size(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  // The watched file may not exist until the first bytes arrive; counting it as 0 keeps the
  // progress at the watch's base.
  return ec ? 0 : size;
}

// The failure of a program that ended by itself with another code than 0.
UserError exit_failure(const ChildRun& run, const fs::path& error_source) {
  // The program's own words come first. The bare status is used only when the log is blank or
  // unreadable, as in "子进程退出 signal: 9".
  const std::string output(trim_unicode_space_view(read_log_text(error_source)));
  if (!output.empty()) return UserError(last_chars(output, kErrorTailChars));
  const std::string status = run.term_signal != 0 ? "signal: " + std::to_string(run.term_signal)
                                                  : "exit code: " + std::to_string(run.exit_code);
  return UserError("子进程退出 " + status);
}

}  // namespace

fs::path speech_error_log_path(const fs::path& log_path) {
  fs::path path = log_path;
  // Only the last extension is swapped: "a.b.log" gives "a.b.stderr.log".
  return path.replace_extension("stderr.log");
}

std::string read_log_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  const int err = read_all_capped(fd, kLogReadBytes, bytes);
  ::close(fd);
  if (err != 0) return {};
  // The cut can fall inside a multi-byte character, so the UTF-8 repair has to come after it.
  if (bytes.size() > kLogReadBytes) bytes.resize(kLogReadBytes);
  return to_valid_utf8(bytes);
}

Status write_speech_progress(AppState& state, std::string_view token, uint64_t done, uint64_t total) {
  // The job's row is written first; if that fails, the model request's progress is left as it was.
  auto row = prepare(state.db, "INSERT OR REPLACE INTO tovi_speech_model_progress(token,done,total) VALUES(?,?,?)");
  TOVI_TRY(row);
  row->bind(1, token).bind(2, static_cast<int64_t>(done)).bind(3, static_cast<int64_t>(total));
  TOVI_TRY(row->run());
  return set_model_request_progress(state, kSpeechModelId, static_cast<int64_t>(done), static_cast<int64_t>(total));
}

Result<std::string> run_speech_process(AppState& state, std::string_view token, Command command,
                                       const fs::path& log_path, bool capture_output,
                                       std::optional<std::chrono::seconds> time_limit,
                                       const std::optional<ProgressWatch>& watch) {
  // Asked before the logs are emptied, so a job cancelled by now leaves the previous ones
  // untouched.
  if (speech_job_cancelled(state, token)) return UserError("已取消");
  const fs::path error_log = speech_error_log_path(log_path);
  TOVI_TRY(create_log(log_path));
  TOVI_TRY(create_log(error_log));
  // The choice of error file here must agree with the one passed to exit_failure at the end, or
  // the message would come from the wrong log.
  command.stdout_file = capture_output ? log_path : fs::path("/dev/null");
  command.stderr_file = capture_output ? error_log : log_path;
  command.capture_stderr = false;

  // run_child asks every 10 ms; the checks below run every 120 ms and the
  // progress row is written at most every 0.5 s.
  std::optional<UserError> failure;
  const auto started = Clock::now();
  // The first call of the callback polls at once, while the first progress report waits a full 500
  // ms.
  auto next_poll = started;
  auto last_report = started;
  // The callback holds references to locals and parameters of this function, so it must not be
  // called after run_child returns.
  command.stop = [&]() {
    const auto now = Clock::now();
    if (now < next_poll) return false;
    next_poll = now + kPollEvery;
    // A cancelled model request stops only runs with a watch; the others obey the job's flag
    // alone.
    if (speech_job_cancelled(state, token) || (watch && model_request_cancelled(state, kSpeechModelId))) {
      failure = UserError("已取消");
      return true;
    }
    if (!watch) return false;
    const uint64_t size = current_size(watch->file);
    // A file of exactly `cap` bytes is still accepted. The test stands before the report throttle,
    // so it runs at every poll.
    if (size > watch->cap) {
      failure = UserError("语音模型下载超过固定大小");
      return true;
    }
    if (now - last_report < kReportEvery) return false;
    last_report = now;
    // With a base of 300 and 50 bytes in the file, 350 is reported. A failed write stops the child
    // too.
    if (auto written = write_speech_progress(state, token, watch->base + size, watch->total); !written) {
      failure = std::move(written).error();
      return true;
    }
    return false;
  };
  const std::chrono::nanoseconds limit = time_limit ? std::chrono::nanoseconds(*time_limit) : kNoLimit;
  auto ran = run_child(command, limit, 0);
  TOVI_TRY(ran);
  if (failure) return *failure;
  if (ran->wait_error) return *ran->wait_error;
  if (ran->timed_out) return UserError("模型处理超时");
  // Without capture_output this log holds standard error, so the answer is then the program's
  // error text.
  if (ran->exit_code == 0) return read_log_text(log_path);
  return exit_failure(*ran, capture_output ? error_log : log_path);
}

}  // namespace tovi
