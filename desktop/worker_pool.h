// Small fixed pools of detached worker threads for the desktop program:
// page messages and snapshot imports go to the IPC pool, tovi:// requests
// to the media pool. Submitting never waits: a full pool refuses the job
// and its caller answers for it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "desktop/bounded_queue.h"
#include "shared/error.h"

namespace tovi {

using PoolJob = std::function<void()>;

// The sending end of a pool's job queue. Letting go of it closes the
// queue, and each worker ends once it finishes its current job.
struct WorkerPool {
  std::shared_ptr<BoundedQueue<PoolJob>> jobs;

  WorkerPool() = default;
  explicit WorkerPool(std::shared_ptr<BoundedQueue<PoolJob>> q) : jobs(std::move(q)) {}
  WorkerPool(WorkerPool&&) = default;
  WorkerPool& operator=(WorkerPool&&) = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();
};

// Starts `workers` detached threads sharing a queue of `capacity` jobs.
// Fails when the system refuses a thread (the threads already started end
// with the returned error's pool).
Result<WorkerPool> worker_pool_new(size_t workers, size_t capacity);

// True when the job was queued; false when the queue was full or closed,
// and then the job is destroyed without running.
bool try_submit(const WorkerPool& pool, PoolJob job);

}  // namespace tovi
