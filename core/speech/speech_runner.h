// The one runner of every program a speech job starts (the download
// client, the model preparation, the audio cutter, the speech gate and the
// recognition engine): output to log files, a poll every 120 ms that obeys
// the job's cancel flag, an optional time limit and an optional watched
// output file reported as the job's byte progress, and a failed exit
// turned into a readable error. The program dies with the worker that
// started it, so a killed worker never leaves a helper behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"
#include "shared/process.h"

namespace tovi {

// A file whose growth is the job's progress: `base` bytes were done before
// this run, the file may not grow past `cap`, and `total` is the whole job.
struct ProgressWatch {
  std::filesystem::path file;
  uint64_t base = 0;
  uint64_t cap = 0;
  uint64_t total = 0;
};

// The error log beside a log: "work.log" gives "work.stderr.log".
std::filesystem::path speech_error_log_path(const std::filesystem::path& log_path);

// The first 262,144 bytes of a log, invalid UTF-8 replaced; '' when it
// cannot be read.
std::string read_log_text(const std::filesystem::path& path);

// Writes the job's byte progress row and the running speech model
// request's progress.
Status write_speech_progress(AppState& state, std::string_view token, uint64_t done, uint64_t total);

// Runs `command` (its program, arguments and any standard input bytes)
// to its end. With `capture_output` standard output goes to `log_path` and
// standard error to the error log; without it standard output is
// discarded and standard error goes to `log_path`. Both logs are created
// (or emptied) first and left in place. Answers the text of `log_path` on
// exit code 0; else "已取消", "模型处理超时", "语音模型下载超过固定大小",
// the last 900 characters of the error output, or "子进程退出 exit code: N"
// ("signal: N" when a signal ended it). On every failure the program no
// longer runs when this returns.
Result<std::string> run_speech_process(AppState& state, std::string_view token, Command command,
                                       const std::filesystem::path& log_path, bool capture_output,
                                       std::optional<std::chrono::seconds> time_limit,
                                       const std::optional<ProgressWatch>& watch);

}  // namespace tovi
