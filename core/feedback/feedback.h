// Feedback reports as the runtime sees them: the sender started by the
// service, the one-shot flush, the four feedback methods, and emptying
// the outbox when diagnostics are cleared.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

void start_feedback_sender();
Result<Json> feedback_flush_authorized();
MethodOutcome feedback_handle(const std::string& method, const JsonArgs& args);

// Inside the caller's transaction on diagnostics.db: refuses while a report
// is being sent under a live lease, else deletes every outbox entry.
Status clear_feedback_outbox(Connection& diagnostics);

}  // namespace tovi
