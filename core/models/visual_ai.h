// The switch, the status and the index worker of visual search. The index
// is built by a second tovi-core process (`--worker visualAiWorker []`),
// one asset at a time; the service and the worker share only the settings
// rows, the vector table and the lock file .clip.lock. The library methods
// aiEnable, aiDisable and aiStatus and the maintenance tick come here.
#pragma once

#include <string>

#include "core/runtime/app_state.h"
#include "core/runtime/method_table.h"

namespace tovi {

// Whether this installation can run visual search: the model's files are
// pinned and the helper program answers its probe.
bool visual_ai_available(AppState& state);

// The status object: the stored state (msg, pct, state, time) with
// revision, publishedRevision, done and todo.
Result<Json> visual_ai_status(AppState& state);

// Starts an index worker unless one was started less than 1.5 s ago.
Status spawn_visual_ai_worker(AppState& state);

// The maintenance step: starts a worker when assets wait while the state is
// "ready", or when another state than "error" went stale.
Status tick_visual_index(AppState& state);

// One run of the index worker; true when it ran or had nothing to do.
Result<bool> run_visual_ai_worker(AppState& state);

// The handler of the rows aiEnable, aiDisable, aiStatus and visualAiWorker,
// told apart by their variant. Arguments are ignored.
// The model actions of visual search, run inside a model service worker
// on its own connection; progress and cancel go through the request row.
// Install and import publish the pinned model and switch visual search on;
// removal switches it off first; rollback switches it on again.
Result<Json> clip_adapter_install(AppState& state);
Result<Json> clip_adapter_import(AppState& state, const std::string& folder);
Result<Json> clip_adapter_remove(AppState& state);
Result<Json> clip_adapter_rollback(AppState& state);

enum class VisualAiMethod { kEnable, kDisable, kStatus, kWorker };
Result<Json> visual_ai_handle(AppState& state, const MethodRow& row, const JsonArgs& args);

}  // namespace tovi
