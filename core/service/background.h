// The background threads of service mode: native jobs, the import queue,
// media checksum verification, the 15-second maintenance round and the
// one-time model clean-up, plus the recording recovery loop. Each opens
// its own read-write connection and reports failures only as diagnostics
// events and standard-error lines; none of them stops the service.
//
// The core is crash-only. Background threads are detached and never
// joined, and the process ends with _exit, without static destructors,
// whatever a thread is doing at that moment; ending that way must be as
// safe as a crash. So no thread keeps state that only a clean stop would
// save: what an interrupted step leaves behind (a prepared journal row, a
// running job, a half-written temporary file) is settled by the recovery
// steps at the next start.
#pragma once

#include <cstdint>

#include "core/library/catalog.h"
#include "core/runtime/app_state.h"

namespace tovi {

// Starts the five threads in their fixed order; returns at once.
Status start_background_threads();
// Starts recovery of recording sessions with ids up to `bound`.
void start_recording_recovery_thread(int64_t bound);
// The recovery thread's body: batch after batch until nothing up to
// `bound` is pending, a batch fails, or a batch leaves as many pending as
// it found. A batch with failures, or one that got nowhere, records one
// recording_failed event.
void run_recording_recovery(AppState& state, int64_t bound);

// One maintenance round (every step, in order, each failure reported);
// `monitor` carries what the catalogue pass learnt from one round to the next.
void run_maintenance_round(AppState& state, CatalogMonitor& monitor);

}  // namespace tovi
