#include "core/media/measure_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tovi {
namespace {

using Clock = std::chrono::steady_clock;

// How often an idle thread looks whether its worker has been idle too long.
constexpr auto kIdleLook = std::chrono::seconds(5);

// One caller's tasks; the caller waits on `done` until none is left.
struct Batch {
  const std::vector<std::function<void(MeasureSlot*)>>* tasks = nullptr;
  size_t next = 0;       // the first task not yet taken
  size_t running = 0;    // taken and not yet ended
  std::vector<bool> threw;
  std::condition_variable done;
};

struct PoolThread {
  MeasureSlot slot;
  bool busy = false;
};

// Never destroyed: the process ends with _exit while the threads wait.
struct Pool {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Batch*> batches;  // with tasks not yet taken
  std::vector<std::unique_ptr<PoolThread>> threads;
};

Pool& pool() {
  static Pool* const g_pool = new Pool;
  return *g_pool;
}

void serve(Pool& p, PoolThread& self) {
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    if (p.batches.empty()) {
      if (p.work.wait_for(lock, kIdleLook) == std::cv_status::timeout) close_measure_slot_if_idle(self.slot, Clock::now());
      continue;
    }
    Batch& batch = *p.batches.front();
    const size_t index = batch.next++;
    if (batch.next == batch.tasks->size()) p.batches.pop_front();
    ++batch.running;
    self.busy = true;
    lock.unlock();
    bool threw = false;
    try {
      (*batch.tasks)[index](&self.slot);
    } catch (...) {
      threw = true;
    }
    lock.lock();
    self.busy = false;
    batch.threw[index] = threw;
    if (--batch.running == 0 && batch.next == batch.tasks->size()) batch.done.notify_all();
  }
}

// Starts threads up to the pool's size; false when not even one runs.
bool ensure_threads(Pool& p) {
  const size_t want = measure_pool_size();
  while (p.threads.size() < want) {
    auto self = std::make_unique<PoolThread>();
    try {
      std::thread([&p, raw = self.get()] { serve(p, *raw); }).detach();
    } catch (const std::system_error&) {
      break;
    }
    p.threads.push_back(std::move(self));
  }
  return !p.threads.empty();
}

}  // namespace

size_t measure_pool_size() {
  const unsigned cpus = std::thread::hardware_concurrency();
  if (cpus == 0) return 2;
  return std::clamp<size_t>(cpus, 1, 8);
}

std::vector<bool> run_on_measure_pool(const std::vector<std::function<void(MeasureSlot*)>>& tasks) {
  Batch batch;
  batch.tasks = &tasks;
  batch.threw.assign(tasks.size(), false);
  if (tasks.empty()) return batch.threw;
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  if (!ensure_threads(p)) {
    lock.unlock();
    for (size_t i = 0; i < tasks.size(); ++i) {
      try {
        tasks[i](nullptr);
      } catch (...) {
        batch.threw[i] = true;
      }
    }
    return batch.threw;
  }
  p.batches.push_back(&batch);
  p.work.notify_all();
  batch.done.wait(lock, [&batch, &tasks] { return batch.running == 0 && batch.next == tasks.size(); });
  return batch.threw;
}

void close_measure_pool_workers() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  // A slot in use belongs to its thread until the task ends; its worker
  // ends by itself when our side of its pipes closes.
  for (auto& thread : p.threads)
    if (!thread->busy) close_measure_slot(thread->slot);
}

}  // namespace tovi
