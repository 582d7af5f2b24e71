// The row of model_service_requests through which a worker process and
// the service share one long model operation (install, import, rollback,
// removal): progress counts, the user's cancel flag and the settled state.
// Each operation is one statement on the caller's own connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// Sets the cancel flag of the model's queued or running request; returns
// the number of rows changed (0 when nothing is running).
Result<int64_t> cancel_model_request(AppState& state, std::string_view model_id);

// Settles (or moves) the request named by its token; clears its source.
// A token that no longer names the row changes nothing.
Status set_model_request_state(AppState& state, std::string_view model_id, std::string_view token,
                               std::string_view request_state);

// Progress of the running request, in the caller's unit.
Status set_model_request_progress(AppState& state, std::string_view model_id, int64_t done, int64_t total);

// Whether the user cancelled the model's queued or running request. No such
// request, or a failed read, counts as not cancelled: the long operation
// that polls this carries on rather than stopping on a database hiccup.
bool model_request_cancelled(AppState& state, std::string_view model_id);

}  // namespace tovi
