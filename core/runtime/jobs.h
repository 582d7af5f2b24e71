// The native job queue: long toolbox and library runs stored as rows with
// progress and a cancel flag. Its methods and the start-up interruption of
// jobs that were running when a previous service died.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

MethodOutcome jobs_handle(AppState& state, const std::string& method, const JsonArgs& args);
// Marks jobs left 'running' by an earlier process as interrupted.
Status interrupt_running_jobs(AppState& state);

}  // namespace tovi
