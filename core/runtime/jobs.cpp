#include "core/runtime/jobs.h"

namespace tovi {

// The job queue is not built yet: no job can be started, so none can be
// left running.
MethodOutcome jobs_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

Status interrupt_running_jobs(AppState&) { return {}; }

}  // namespace tovi
