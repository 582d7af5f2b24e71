#include "core/media/measure_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// How far below the service's own threads the pool runs, and the lowest
// priority there is.
constexpr int kMeasureNiceStep = 10;
constexpr int kLowestNice = 19;

struct PoolThread {
  MeasureSlot slot;
  bool busy = false;
};

// Never destroyed: the process ends with _exit while the threads wait.
struct Pool {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<MeasureRun*> batches;  // with tasks not yet taken
  std::vector<std::unique_ptr<PoolThread>> threads;
};

Pool& pool() {
  static Pool* const g_pool = new Pool;
  return *g_pool;
}

// Measuring is background work. The thread that writes a chunk's rows
// holds library.db's write lock while the pool measures the next chunk,
// and under load a writer that shares the cores evenly with eight pool
// threads and their workers waited for a core for over a second inside
// its transaction, so every other writer waited with it. A pool thread
// therefore runs below the service's own threads, and the media workers
// and programs it starts inherit that. Lowering is always allowed; a
// refusal leaves the thread as it was.
void lower_own_priority() {
  const auto self = static_cast<id_t>(::gettid());  // the nice value is each thread's own
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (now == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, std::min(now + kMeasureNiceStep, kLowestNice));
}

void serve(Pool& p, PoolThread& self) {
  lower_own_priority();
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    if (p.batches.empty()) {
      if (p.work.wait_for(lock, kIdleLook) == std::cv_status::timeout)
        close_measure_slot_if_idle(self.slot, Clock::now());
      continue;
    }
    MeasureRun& batch = *p.batches.front();
    const size_t index = batch.next++;
    if (batch.next == batch.tasks.size()) p.batches.pop_front();
    ++batch.running;
    self.busy = true;
    lock.unlock();
    bool threw = false;
    try {
      batch.tasks[index](&self.slot);
    } catch (...) {
      threw = true;
    }
    lock.lock();
    self.busy = false;
    batch.threw[index] = threw;
    if (--batch.running == 0 && batch.next == batch.tasks.size()) batch.done.notify_all();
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

MeasureRun::~MeasureRun() { finish_measure_run(*this); }

std::unique_ptr<MeasureRun> start_measure_run(std::vector<MeasureTask> tasks) {
  auto run = std::make_unique<MeasureRun>();
  run->tasks = std::move(tasks);
  run->threw.assign(run->tasks.size(), false);
  if (run->tasks.empty()) return run;
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  if (!ensure_threads(p)) {
    lock.unlock();
    for (size_t i = 0; i < run->tasks.size(); ++i) {
      try {
        run->tasks[i](nullptr);
      } catch (...) {
        run->threw[i] = true;
      }
    }
    run->next = run->tasks.size();
    return run;
  }
  p.batches.push_back(run.get());
  p.work.notify_all();
  return run;
}

std::vector<bool> finish_measure_run(MeasureRun& run) {
  std::unique_lock<std::mutex> lock(pool().mutex);
  run.done.wait(lock, [&run] { return run.running == 0 && run.next == run.tasks.size(); });
  return run.threw;
}

std::vector<bool> run_on_measure_pool(std::vector<MeasureTask> tasks) {
  auto run = start_measure_run(std::move(tasks));
  return finish_measure_run(*run);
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
