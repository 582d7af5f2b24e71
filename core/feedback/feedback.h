// Feedback reports as the rest of the core sees them: the sender started
// by the service and the one-shot flush. The outbox lives in diagnostics.db,
// so clearing diagnostics empties it there.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

void start_feedback_sender();
Result<Json> feedback_flush_authorized();

}  // namespace tovi
