#include "desktop/worker_pool.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace tovi {

namespace {

void run_worker(std::shared_ptr<BoundedQueue<PoolJob>> jobs) {
  while (auto job = jobs->pop()) {
    // A job that throws must not take its worker, or the whole program,
    // with it: the pool keeps its size for the rest of the run.
    try {
      (*job)();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "后台任务异常：%s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "后台任务异常\n");
    }
  }
}

}  // namespace

WorkerPool::~WorkerPool() {
  if (jobs) jobs->close();
}

Result<WorkerPool> worker_pool_new(size_t workers, size_t capacity) {
  WorkerPool pool(std::make_shared<BoundedQueue<PoolJob>>(capacity));
  for (size_t i = 0; i < workers; ++i) {
    try {
      std::thread(run_worker, pool.jobs).detach();
    } catch (const std::system_error& e) {
      return UserError("无法启动后台工作线程", {e.what()});
    }
  }
  return pool;
}

bool try_submit(const WorkerPool& pool, PoolJob job) {
  return pool.jobs && pool.jobs->try_push(std::move(job)) == Offer::kQueued;
}

}  // namespace tovi
