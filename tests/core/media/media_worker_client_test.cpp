// The core's client of tovi-media-worker with real child processes: answers
// come back in order from one resident worker; a worker that never answers
// is killed at the deadline, one killed or ended mid-request is an error,
// and the next call starts a fresh worker; an idle worker is ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "core/media/media_worker_client.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// The real worker binary from the build tree, so it has to be built before these tests run.
const fs::path kWorker = fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-media-worker";

// Signal 0 delivers nothing and just checks that the pid exists. A killed child that nobody has
// waited for still exists as a zombie, so true here means that it was reaped as well as ended.
bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class MediaWorkerClientTest : public ::testing::Test {
 protected:
  // Has to stay above png: members are initialised in declaration order, and png's path is built
  // from dir.
  test::TempDir dir;
  fs::path png = dir / "shot.png";

  void SetUp() override {
    // Makes one real 96x64 frame, whose width the first test looks for in the answer. If ffmpeg
    // fails, the fatal assertion in SetUp keeps the test body from running.
    const auto r = test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=96x64",
                                      "-frames:v", "1", png.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  Json request(int id) const { return Json{{"id", id}, {"path", png.string()}, {"kind", "image"}}; }
};

TEST_F(MediaWorkerClientTest, OneResidentWorkerAnswersEveryRequest) {
  MediaWorker worker;
  worker.options.program = kWorker;
  pid_t first = -1;
  for (int id = 1; id <= 3; ++id) {
    auto answer = media_worker_call(worker, request(id));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["id"], id);
    EXPECT_EQ((*answer)["probe"]["streams"][0]["width"], 96);
    EXPECT_TRUE((*answer)["print"].is_string());
    // The pid is known once the first call has started the process. Later rounds compare against
    // it, so a worker restarted between requests would fail the test.
    if (id == 1) first = worker.pid;
    EXPECT_EQ(worker.pid, first);
  }
  media_worker_close(worker);
  EXPECT_EQ(worker.pid, -1);
  EXPECT_TRUE(process_gone(first));
}

TEST_F(MediaWorkerClientTest, AWorkerThatNeverAnswersIsKilledAndReplaced) {
  MediaWorker worker;
  // A stand-in that reads requests and never answers.
  worker.options.program = "/bin/sh";
  // The loop takes each line and does nothing with it, so the request is consumed and the call has
  // nothing left to end it but the deadline.
  worker.options.args = {"-c", "while read -r line; do :; done"};
  worker.options.deadline = std::chrono::milliseconds(300);
  auto answer = media_worker_call(worker, request(1));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "媒体处理超时");
  // With the pid reset, the next call has to start a process, which is how the options changed
  // below take effect on the same MediaWorker.
  EXPECT_EQ(worker.pid, -1);

  worker.options.program = kWorker;
  worker.options.args = {};
  worker.options.deadline = std::chrono::seconds(45);
  answer = media_worker_call(worker, request(2));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["id"], 2);
  media_worker_close(worker);
}

TEST_F(MediaWorkerClientTest, AWorkerEndedMidRequestIsAnErrorAndTheNextCallRestarts) {
  MediaWorker worker;
  worker.options.program = kWorker;
  ASSERT_TRUE(media_worker_call(worker, request(1)));
  const pid_t killed = worker.pid;
  // The worker dies behind the client's back: worker.pid still names it when the next call begins.
  // That call is expected to report the loss instead of quietly retrying on a new process.
  kill(killed, SIGKILL);
  auto answer = media_worker_call(worker, request(2));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "媒体处理组件未能完成任务");
  // The test does not wait for the child itself, so this also requires the failed call to have
  // reaped it.
  EXPECT_TRUE(process_gone(killed));

  // One that reads the request and dies before answering.
  worker.options.program = "/bin/sh";
  // In sh, $$ is the shell's own pid. Reading one line first means that the request is taken
  // before the process dies, unlike the kill above, which comes before the request is sent.
  worker.options.args = {"-c", "read -r line; kill -9 $$"};
  answer = media_worker_call(worker, request(3));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "媒体处理组件未能完成任务");

  worker.options.program = kWorker;
  worker.options.args = {};
  answer = media_worker_call(worker, request(4));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["id"], 4);
  EXPECT_NE(worker.pid, killed);
  media_worker_close(worker);
}

TEST_F(MediaWorkerClientTest, AnIdleWorkerIsEnded) {
  MediaWorker worker;
  worker.options.program = kWorker;
  ASSERT_TRUE(media_worker_call(worker, request(1)));
  const pid_t pid = worker.pid;
  // The current time is passed in, so no sleeping is needed. An idle time of 59 seconds keeps the
  // worker and exactly 60 seconds ends it, which puts the limit above the first and no higher than
  // the second.
  media_worker_close_if_idle(worker, worker.last_used + std::chrono::seconds(59));
  EXPECT_EQ(worker.pid, pid);
  media_worker_close_if_idle(worker, worker.last_used + std::chrono::minutes(1));
  EXPECT_EQ(worker.pid, -1);
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace tovi
