// The models folder holds the local models of a library and visual search:
// the model store and its install, removal and manifest checks, the model
// service (catalogue, requests, the rules every model run obeys), and the
// image-text model with its helper, index and search. This header is what
// start-up and the library call: the model worker's body, the adapter
// that carries out a request, start-up recovery of requests, and the reset
// of model state in a library copy (backups and restores).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/models/clip_helper.h"
#include "core/models/visual_ai.h"
#include "core/runtime/app_state.h"
#include "core/runtime/lock_file.h"

namespace tovi {

// The body of `tovi-core --worker modelServiceWork '["<model>","<token>"]'`:
// takes the model's task lock, claims the queued request of that token,
// runs its action and settles the row (complete, failed or cancelled).
Result<Json> run_model_service_worker(AppState& state, const JsonArgs& args);

// <data>/.tovi-model-task-<model>.lock, opened (created when missing) but
// not locked; "未知模型任务" for a model without requests. A held lock
// means a live worker runs that model's request.
Result<LockFile> open_model_task_lock(AppState& state, std::string_view model_id);

// Carries out one request's action through the model's owning module.
Result<Json> run_model_adapter(AppState& state, const std::string& model_id, const std::string& action,
                               const std::optional<std::string>& source);

// Settles the requests whose worker is gone (a free task lock): running
// ones, and queued ones older than 30 s. Then the store's own recovery.
Status recover_model_requests(AppState& state);

// Clears the model store's state in a library copy (never the running
// library): paths, requests, versions, the store nonce, the speech job and
// the model settings. The connection must be outside any transaction.
Status reset_model_state(Connection& db);

}  // namespace tovi
