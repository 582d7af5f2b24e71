// The one bounded pool by which every road that adds files (addPaths,
// dropOnProject, the command line, the MCP tool, the import queue, the
// background pass) measures them before its write transaction:
// min(hardware threads, 8) threads, started on first use and kept, each
// owning a MeasureSlot and so one resident media worker, ended after an
// idle minute. Ingest hands it each chunk's files. The threads, and the
// workers and programs they start, run ten nice steps below the service's
// own threads, so that a writer holding library.db's write lock is not
// kept from the cores by the measuring of the next chunk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/media/media_measure.h"

namespace tovi {

// min(hardware threads, 8), at least 1.
size_t measure_pool_size();

using MeasureTask = std::function<void(MeasureSlot*)>;

// Tasks handed to the pool. The pool's threads take them in order; the
// record is the pool's until finish_measure_run (or its destruction, which
// waits the same way) has seen every task end.
struct MeasureRun {
  std::vector<MeasureTask> tasks;
  size_t next = 0;     // the first task not yet taken
  size_t running = 0;  // taken and not yet ended
  std::vector<bool> threw;
  std::condition_variable done;
  MeasureRun() = default;
  MeasureRun(const MeasureRun&) = delete;
  MeasureRun& operator=(const MeasureRun&) = delete;
  ~MeasureRun();
};

// Hands the tasks to the pool and returns at once, so the caller can do
// other work while they run on the pool threads, each with its slot. When
// no pool thread can be had the tasks run here, before the return, one
// after another, with no slot (null: the programs' road).
std::unique_ptr<MeasureRun> start_measure_run(std::vector<MeasureTask> tasks);

// Waits until every task of the run has ended; per task, whether it threw.
std::vector<bool> finish_measure_run(MeasureRun& run);

// start_measure_run and finish_measure_run in one.
std::vector<bool> run_on_measure_pool(std::vector<MeasureTask> tasks);

// Ends every pool thread's worker now (the service calls it as it stops);
// the threads stay and start new workers when work comes.
void close_measure_pool_workers();

}  // namespace tovi
