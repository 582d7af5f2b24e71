// The worker pools: a full queue refuses at once, every queued job runs,
// and a job that throws leaves its worker alive.
#include "desktop/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "tests/desktop/fake_core_fixture.h"

namespace tovi {
namespace {

TEST(WorkerPoolTest, AFullQueueRefusesWithoutWaiting) {
  // One worker and room for two waiting jobs.
  auto pool = worker_pool_new(1, 2);
  ASSERT_TRUE(pool);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<bool> busy{false};
  // The gate holds the only worker inside the first job, so the jobs that follow stay in the
  // queue.
  ASSERT_TRUE(try_submit(*pool, [&, gate] {
    busy = true;
    gate.wait();
    ++ran;
  }));
  // Without this wait the first job might still occupy one of the two places, and the third submit
  // would be refused.
  ASSERT_TRUE(test::eventually([&] { return busy.load(); }));
  EXPECT_TRUE(try_submit(*pool, [&] { ++ran; }));
  EXPECT_TRUE(try_submit(*pool, [&] { ++ran; }));
  // Adding 100 makes it plain in the final count if the refused job ran after all.
  EXPECT_FALSE(try_submit(*pool, [&] { ran += 100; }));
  release.set_value();
  EXPECT_TRUE(test::eventually([&] { return ran.load() == 3; }));
  EXPECT_EQ(ran.load(), 3);
}

TEST(WorkerPoolTest, AThrowingJobLeavesItsWorkerServing) {
  auto pool = worker_pool_new(1, 4);
  ASSERT_TRUE(pool);
  std::atomic<bool> later{false};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(try_submit(*pool, [] { throw std::runtime_error("坏任务"); }));
  ASSERT_TRUE(try_submit(*pool, [&] { later = true; }));
  EXPECT_TRUE(test::eventually([&] { return later.load(); }));
  // The single worker takes the jobs in turn, so once the later one has run the message is already
  // written.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "后台任务异常：坏任务\n");
}

TEST(WorkerPoolTest, AClosedPoolRefusesWork) {
  // A pool that was never set up refuses too.
  WorkerPool empty;
  EXPECT_FALSE(try_submit(empty, [] {}));
  auto pool = worker_pool_new(2, 2);
  ASSERT_TRUE(pool);
  pool->jobs->close();
  EXPECT_FALSE(try_submit(*pool, [] {}));
}

}  // namespace
}  // namespace tovi
