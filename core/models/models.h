// Local models and visual search as the runtime sees them: the router's
// handlers, the worker body, start-up recovery, the capability probe, and
// the reset of model state in a library copy (backups and restores).
#pragma once

#include "core/models/clip_helper.h"
#include "core/models/visual_ai.h"
#include "core/runtime/app_state.h"

namespace tovi {

Result<Json> run_model_service_worker(AppState& state, const JsonArgs& args);
Status recover_model_requests(AppState& state);

// Clears the model store's state in a library copy (never the running
// library): paths, requests, versions, the store nonce, the speech job and
// the model settings. The connection must be outside any transaction.
Status reset_model_state(Connection& db);

}  // namespace tovi
