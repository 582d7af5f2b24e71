// The native job queue: long toolbox runs stored as rows of native_jobs
// with progress and a cancel flag, run one at a time by the job thread on
// its own connection. Clients start, poll and cancel them; running tool
// code reports progress and learns of cancellation through job_checkpoint.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/runtime/app_state.h"
#include "core/runtime/method_table.h"

namespace tovi {

// The rows of nativeJobStart, nativeJobStatus and nativeJobCancel.
MethodRows job_methods();

// The status object of a job: its checkpoint with `id`, `state` and `error` set.
Result<Json> job_status(AppState& state, int64_t id);

// Stores progress of the job this thread runs; true when the user asked to
// cancel. On a thread that runs no job it answers false and writes nothing.
Result<bool> job_checkpoint(AppState& state, uint64_t completed, uint64_t total);

// Whether the user asked to cancel the job this thread runs: a read only
// query, cheap enough for a running child's stop poll. False on a thread
// that runs no job.
Result<bool> job_cancel_requested(AppState& state);

// Marks jobs that were running when an earlier service ended as interrupted.
Status interrupt_running_jobs(AppState& state);

// What runs a claimed job's method; the job thread hands in the toolbox.
// No answer when the runner does not serve the method.
using JobRunner =
    std::function<std::optional<Result<Json>>(AppState& state, const std::string& method, const JsonArgs& args)>;

// Claims the next queued job, runs it and stores its end. False when no job
// was queued; an error when the claim itself failed.
Result<bool> run_next_job(AppState& state, const JobRunner& runner);

}  // namespace tovi
