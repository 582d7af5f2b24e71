// The speech job: one long speech job at a time for the whole library
// (transcribing media, installing or removing the speech model), run by a
// `tovi-core --worker speechWork` process. The request that starts a job
// claims the single row of tovi_speech_job with a new ticket and starts
// the worker; the worker takes speech-job.lock for its whole run, runs the
// job body and settles the row itself. A row whose worker died is cleared
// once it is older than 10 s and the lock is free.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/runtime/app_state.h"
#include "core/runtime/lock_file.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// <data>/speech-job.lock, opened (created when missing) but not locked.
std::filesystem::path speech_job_lock_path(const std::filesystem::path& data_dir);
Result<LockFile> open_speech_job_lock(const std::filesystem::path& data_dir);

// 24 lower-case hexadecimal characters from the library's random source.
Result<std::string> new_job_token(AppState& state);

// Claims the row for a job of `kind` with `argument` and starts its worker:
// true once the worker runs; null when `quiet` and a job is already
// running; else "已有语音任务运行中" or why it could not start.
Result<Json> start_speech_job(AppState& state, std::string_view kind, const Json& argument, bool quiet);

// Stores the started worker's process id in the row of `token`, unless the
// worker has settled the row already.
Status record_speech_worker_pid(AppState& state, std::string_view token, pid_t pid);

// The running job's kind ('' when idle), after clearing a job whose worker
// is gone when `reap` is set.
Result<std::string> check_speech_job(AppState& state, bool reap);

// True when the job of `token` was asked to stop, and also when its row
// cannot be read or holds another ticket: a replaced job counts as
// cancelled.
bool speech_job_cancelled(AppState& state, std::string_view token);

Status set_speech_job_message(AppState& state, std::string_view token, std::string_view text);

// The assets that still need a transcript made by `revision`.
Result<int64_t> count_pending_speech_assets(AppState& state, std::string_view revision);

// A setting's stored JSON value; `fallback` without a row or for a value
// that is not JSON.
Result<Json> speech_setting_value(AppState& state, const std::string& key, Json fallback);

// Runs the job of `kind` ("index", "install", "remove") for `token`.
using SpeechJobBody =
    std::function<Status(AppState& state, const std::string& kind, const std::string& token, const Json& argument)>;

// The worker's body, [token, kind, argument]: checks that the row still
// holds its job, takes the lock, runs the job through `run_job_body`,
// settles the row and starts the next index job when automatic
// transcription wants one. A failed job shows only in the row's message;
// the answer is true.
Result<Json> run_speech_work(AppState& state, const JsonArgs& args, const SpeechJobBody& run_job_body);

}  // namespace tovi
