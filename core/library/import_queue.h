// The import queue: large additions are stored as rows of native_import by
// nativeQueuePaths and replayed one at a time, oldest first, by one worker
// thread per library (run by the service's import thread), while
// the page polls nativeProgress and nativeImportResult and may cancelImport.
// The three methods are this module's rows of the method table (start-up
// composes nativeProgress from import_progress).
#pragma once

#include <cstdint>
#include <string>

#include "core/runtime/app_state.h"
#include "core/runtime/method_table.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// nativeQueuePaths: [method name, argument list] stored as a queued request;
// answers its id.
Result<int64_t> enqueue_import(AppState& state, const JsonArgs& args);

// nativeImportResult: {"done", "cancelled", "items"} of a request, or its
// stored failure as the error.
Result<Json> import_result(AppState& state, int64_t id);

// The import queue's part of nativeProgress: the import counters, the
// pause and the duplicate scan's progress.
Result<Json> import_progress(AppState& state);

// cancelImport: stops the running replay at its next checkpoint, cancels
// every queued request, ends a pause and parks or drops their sources.
Result<Json> cancel_import(AppState& state);

// The rows of nativeQueuePaths, nativeImportResult and cancelImport.
MethodRows import_queue_methods();

// The worker: opens its own connection, waits for the queue's lock file and
// then replays requests forever. Returns only when it cannot start.
Status run_import_queue();

}  // namespace tovi
