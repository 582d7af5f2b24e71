// The one bounded pool by which every road that adds files (addPaths,
// dropOnProject, the command line, the MCP tool, the import queue, the
// background pass) measures them before its write transaction:
// min(hardware threads, 8) threads, started on first use and kept, each
// owning a MeasureSlot and so one resident media worker, ended after an
// idle minute. Ingest hands it each chunk's files.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/media/media_measure.h"

namespace tovi {

// min(hardware threads, 8), at least 1.
size_t measure_pool_size();

// Runs every task on a pool thread with that thread's slot, several at once,
// and returns when all have ended. The answer holds, per task, whether it
// threw. When no pool thread can be had the tasks run here, one after
// another, with no slot (null: the programs' road).
std::vector<bool> run_on_measure_pool(const std::vector<std::function<void(MeasureSlot*)>>& tasks);

// Ends every pool thread's worker now (the service calls it as it stops);
// the threads stay and start new workers when work comes.
void close_measure_pool_workers();

}  // namespace tovi
