// The native job queue: starting, polling, cancelling and running jobs on
// a real library, with a runner the test controls.
#include "core/runtime/jobs.h"

#include <gtest/gtest.h>

#include "core/runtime/json_rows.h"
#include "core/service/router.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

// Drives the job queue from both ends: requests go through dispatch_command as a client would send
// them, and run_next_job plays the worker with a runner that the test supplies. A job begins as a
// queued row in native_jobs, is claimed and run, and ends as done, failed, cancelled or
// interrupted; its status is read back from that row. Refusals come back from this helper as an
// object with an error field, so they compare like ordinary answers. The last two tests use the
// real service instead and poll until its own thread has ended the job.
Json call(AppState& state, const std::string& method, const Json& args) {
  Result<Json> outcome = dispatch_command(state, method, args_of(args));
  if (!outcome.ok()) return Json{{"error", outcome.error().joined()}};
  return outcome.value();
}

// Starts a job that is expected to be accepted. If it is refused, the answer is printed and the id
// is 0.
int64_t start(AppState& state, const char* method = "toolboxRun", Json args = Json::array()) {
  Json started = call(state, "nativeJobStart", Json::array({method, args}));
  EXPECT_TRUE(started.contains("id")) << started;
  return started.value("id", int64_t{0});
}

TEST(NativeJobs, StartRefusesWhatCannotRunAsAJob) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  struct Case {
    Json args;
    std::string error;
  };
  // The method is judged before its arguments, and a method that is not text is refused like an
  // unsupported one. The last case holds a string of 16777217 characters, one more than 16 MiB, so
  // the arguments are over that size before any JSON quoting.
  const Case cases[] = {
      {Json::parse(R"(["toolboxList", []])"), "此方法不支持后台执行"},
      {Json::parse(R"([7, []])"), "此方法不支持后台执行"},
      {Json::parse(R"(["toolboxRun"])"), "任务参数无效"},
      {Json::parse(R"(["toolboxRun", {}])"), "任务参数无效"},
      {Json::array({"toolboxRun", Json::array({std::string((16 << 20) + 1, 'x')})}), "任务参数过大"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(state, "nativeJobStart", c.args)["error"], c.error);
  // A refusal must come before the insert, so no row is left by any of the cases.
  EXPECT_EQ(query_count(state.db, "SELECT count(*) FROM native_jobs").value(), 0);
  EXPECT_EQ(find_row(job_methods(), "nativeJobList"), nullptr);
}

// Exactly the long toolbox methods may be queued; a name is judged by its
// row, so names without one and rows of other kinds are refused alike.
TEST(NativeJobs, OnlyTheLongToolboxMethodsCanBeQueued) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  struct Case {
    const char* method;
    bool queued;
  };
  const Case cases[] = {
      {"toolboxRun", true},           {"toolboxFlowRun", true},
      {"toolboxPluginRun", true},     {"toolboxLivePreview", true},
      {"toolboxModelInstall", true},  {"toolboxFlows", false},
      {"toolboxPreview", false},      {"toolboxLivePreviewRead", false},
      {"toolboxPluginToggle", false}, {"toolboxNoSuchTool", false},
      {"speechIndex", false},         {"nativeJobStart", false},
  };
  // Counts the accepted names, so the total at the end also proves that the refused ones left no
  // row.
  int64_t queued = 0;
  for (const auto& c : cases) {
    const Json answer = call(state, "nativeJobStart", Json::array({c.method, Json::array()}));
    if (c.queued) {
      EXPECT_TRUE(answer.contains("id")) << c.method << " " << answer;
      ++queued;
    } else {
      EXPECT_EQ(answer["error"], "此方法不支持后台执行") << c.method;
    }
  }
  EXPECT_EQ(query_count(state.db, "SELECT count(*) FROM native_jobs").value(), queued);
}

TEST(NativeJobs, QueueHoldsThirtyTwoWaitingJobs) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  const int64_t first = start(state);
  // A waiting job has neither progress nor result, and its status leaves those fields out.
  EXPECT_EQ(call(state, "nativeJobStatus", Json::array({first})),
            Json::parse(R"({"error":"","id":)" + std::to_string(first) + R"(,"state":"queued"})"));
  // Counting from 1 adds 31 jobs to the first one. The queue then holds 32, and the next start is
  // refused.
  for (int i = 1; i < 32; ++i) start(state);
  EXPECT_EQ(call(state, "nativeJobStart", Json::parse(R"(["toolboxRun", []])"))["error"],
            "处理队列已满，请等待现有任务完成");
  // A running job no longer counts.
  ASSERT_TRUE(exec_batch(state.db, "UPDATE native_jobs SET state='running' WHERE id=" + std::to_string(first)).ok());
  // With the first job running, 31 are waiting, so one more fits.
  EXPECT_TRUE(call(state, "nativeJobStart", Json::parse(R"(["toolboxFlowRun", [1]])")).contains("id"));
}

TEST(NativeJobs, RunsInOrderWithProgressAndResult) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  const int64_t a = start(state, "toolboxRun", Json::array({1}));
  const int64_t b = start(state, "toolboxFlowRun", Json::array({2}));
  std::vector<std::string> seen;
  // Runs on the test's own thread inside run_next_job, so it can look at the row while its job is
  // in progress. The checkpoint stores 3 of 10 and answers false because nobody has asked to
  // cancel.
  JobRunner runner = [&](AppState& st, const std::string& method, const JsonArgs& args) {
    seen.push_back(method);
    EXPECT_FALSE(job_checkpoint(st, 3, 10).value());
    Json during = job_status(st, a).value();
    // The status was read for job a, so it is compared only while a itself is running.
    if (method == "toolboxRun") {
      EXPECT_EQ(during, Json::parse(R"({"completed":3,"error":"","id":)" + std::to_string(a) +
                                    R"(,"state":"running","total":10})"));
    }
    return Result<Json>(Json{{"echo", args}});
  };
  EXPECT_TRUE(run_next_job(state, runner).value());
  EXPECT_TRUE(run_next_job(state, runner).value());
  // The return value tells whether a job was taken; with the queue empty it is false.
  EXPECT_FALSE(run_next_job(state, runner).value());
  EXPECT_EQ(seen, (std::vector<std::string>{"toolboxRun", "toolboxFlowRun"}));
  // The runner's value becomes the result. The progress written at the checkpoint no longer
  // appears once the job is done.
  EXPECT_EQ(job_status(state, b).value(),
            Json::parse(R"({"error":"","id":)" + std::to_string(b) + R"(,"result":{"echo":[2]},"state":"done"})"));
  // query_count reads any single number, here the attempt column: the job was claimed once.
  EXPECT_EQ(query_count(state.db, "SELECT attempt FROM native_jobs WHERE id=" + std::to_string(a)).value(), 1);
  EXPECT_EQ(query_count(state.db, "SELECT count(*) FROM settings WHERE key='nativeChange'").value(), 1);
  // Outside a job, a checkpoint writes nothing.
  EXPECT_FALSE(job_checkpoint(state, 1, 1).value());
}

TEST(NativeJobs, CancellingQueuedAndRunningJobs) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  const int64_t queued = start(state);
  // Nothing has claimed this job yet, so it is cancelled at once without a runner.
  EXPECT_EQ(call(state, "nativeJobCancel", Json::array({queued}))["state"], "cancelled");

  // Both jobs wait at the same time and are taken in the order they were started, so the first
  // runner below gets seen_cancel and the second ignores_cancel.
  const int64_t seen_cancel = start(state);
  const int64_t ignores_cancel = start(state);
  // A running job cannot be stopped from outside; the request is only noted in its row. The
  // checkpoint answers true, and that turns the outcome into cancelled even though the runner
  // still returns a value.
  JobRunner cancel_then_check = [&](AppState& st, const std::string&, const JsonArgs&) {
    EXPECT_EQ(call(st, "nativeJobCancel", Json::array({seen_cancel}))["state"], "cancel_requested");
    EXPECT_TRUE(job_checkpoint(st, 1, 2).value());
    return Result<Json>(Json("partial"));
  };
  EXPECT_TRUE(run_next_job(state, cancel_then_check).value());
  EXPECT_EQ(job_status(state, seen_cancel).value()["state"], "cancelled");

  // A cancellation after the last checkpoint lets the job finish as done.
  JobRunner cancel_late = [&](AppState& st, const std::string&, const JsonArgs&) {
    call(st, "nativeJobCancel", Json::array({ignores_cancel}));
    return Result<Json>(Json(1));
  };
  EXPECT_TRUE(run_next_job(state, cancel_late).value());
  EXPECT_EQ(job_status(state, ignores_cancel).value()["state"], "done");
  // A finished job is left as it is.
  EXPECT_EQ(call(state, "nativeJobCancel", Json::array({ignores_cancel}))["state"], "done");
}

TEST(NativeJobs, FailuresAreStoredInTheRow) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  const int64_t failing = start(state);
  // The message and its details are joined with a colon into the one error text that the row
  // keeps.
  JobRunner fails = [](AppState&, const std::string&, const JsonArgs&) {
    return Result<Json>(UserError("处理失败", {"磁盘已满"}));
  };
  // A job that fails was still taken from the queue, so the call answers true.
  EXPECT_TRUE(run_next_job(state, fails).value());
  EXPECT_EQ(job_status(state, failing).value(),
            Json::parse(R"({"error":"处理失败: 磁盘已满","id":)" + std::to_string(failing) +
                        R"(,"result":null,"state":"failed"})"));

  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {{R"({"args":[]})", "后台方法缺失"},
                        {R"({"args":[],"method":"toolboxList"})", "未知后台方法"},
                        {R"({"args":{},"method":"toolboxRun"})", "后台参数无效"},
                        {R"({"args":[],"method":"toolboxRun"})", "未知工具方法"}};
  for (const auto& c : cases) {
    // Writing the row directly goes round the checks in nativeJobStart, so run_next_job has to
    // judge the payload again by itself.
    auto insert = prepare(state.db,
                          "INSERT INTO native_jobs(lane,payload_json,created_at,updated_at) "
                          "VALUES('toolbox',?,0,0)");
    insert->bind(1, c.payload);
    ASSERT_TRUE(insert->run().ok());
    const int64_t id = sqlite3_last_insert_rowid(state.db.get());
    // An empty optional means that the runner does not know the method, which differs from an
    // error it reports. Only the last payload is well formed enough for that answer to decide the
    // message.
    JobRunner declines = [](AppState&, const std::string&, const JsonArgs&) { return std::optional<Result<Json>>(); };
    EXPECT_TRUE(run_next_job(state, declines).value());
    EXPECT_EQ(job_status(state, id).value()["error"], c.error) << c.payload;
  }
}

TEST(NativeJobs, StatusOfUnknownIdsAndOldRowsArePruned) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  EXPECT_EQ(call(state, "nativeJobStatus", Json::array({12345}))["error"], "任务不存在");
  // An id given as text is not converted; it counts as unknown.
  EXPECT_EQ(call(state, "nativeJobStatus", Json::array({"1"}))["error"], "任务不存在");
  // Times of 0 lie at the epoch, far beyond the age at which finished rows are dropped.
  ASSERT_TRUE(exec_batch(state.db,
                         "INSERT INTO native_jobs(lane,payload_json,state,created_at,updated_at) VALUES"
                         "('toolbox','{}','done',0,0),('toolbox','{}','failed',0,0),('toolbox','{}','queued',0,0)")
                  .ok());
  const int64_t fresh = start(state);
  // Cancels the old waiting row, which would otherwise be run before the fresh job and which, as a
  // finished row, can now be pruned as well.
  ASSERT_TRUE(exec_batch(state.db, "UPDATE native_jobs SET state='cancelled' WHERE state='queued' AND id<" +
                                       std::to_string(fresh))
                  .ok());
  JobRunner ok = [](AppState&, const std::string&, const JsonArgs&) { return Result<Json>(Json(true)); };
  EXPECT_TRUE(run_next_job(state, ok).value());
  // The one row left is the fresh job, which has just finished; the old done, failed and cancelled
  // rows are gone.
  EXPECT_EQ(query_count(state.db, "SELECT count(*) FROM native_jobs").value(), 1) << "week-old rows go";
}

TEST(NativeJobs, InterruptedAtTheNextStartKeepsProgress) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  const int64_t id = start(state);
  // Leaves the row as a process that ended in the middle of a job would: still running, with 4 of
  // 9 steps stored.
  ASSERT_TRUE(exec_batch(state.db,
                         "UPDATE native_jobs SET state='running',checkpoint_json='{\"completed\":4,"
                         "\"total\":9}' WHERE id=" +
                             std::to_string(id))
                  .ok());
  // The job is closed as interrupted and not put back in the queue, while its progress stays
  // readable in the status.
  ASSERT_TRUE(interrupt_running_jobs(state).ok());
  EXPECT_EQ(job_status(state, id).value(),
            Json::parse(R"({"completed":4,"error":"应用退出，任务已中断，请检查已生成的结果","id":)" +
                        std::to_string(id) + R"(,"state":"interrupted","total":9})"));
}

TEST(NativeJobs, ThroughTheRealService) {
  TempDir dir;
  CoreSession core(dir.path());
  core.send_line(R"({"id":1,"method":"nativeJobStart","args":["toolboxRun",[]]})");
  const Json started = Json::parse(core.read_line());
  ASSERT_TRUE(started["result"].contains("id")) << started;
  const int64_t id = started["result"]["id"];
  // Naming no tool, the job fails on its own thread; poll until it has ended.
  Json status;
  // Waits at most 1200 times 0.1 s, or two minutes. If the job has not ended by then, the state
  // check below fails.
  for (int i = 0; i < 1200; ++i) {
    core.send_line(Json{{"id", 2}, {"method", "nativeJobStatus"}, {"args", {id}}}.dump());
    status = Json::parse(core.read_line())["result"];
    if (status["state"] != "queued" && status["state"] != "running") break;
    usleep(100000);
  }
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"], "未知工具");
  EXPECT_EQ(core.finish().exit_code, 0);
}

// The service's job thread skips its claims while nothing was committed
// since it last found the queue empty; a job that another process queues
// is such a commit, and runs.
TEST(NativeJobs, AJobQueuedByAnotherProcessIsRunByTheIdleService) {
  TempDir dir;
  CoreSession core(dir.path());
  const auto status_of = [&](int64_t id) {
    core.send_line(Json{{"id", 2}, {"method", "nativeJobStatus"}, {"args", {id}}}.dump());
    return Json::parse(core.read_line())["result"];
  };
  const auto ended = [&](int64_t id) {
    // Declared outside the polled function, so the last answer is there both for the failure
    // message and for the caller.
    Json status;
    EXPECT_TRUE(eventually([&] {
      status = status_of(id);
      return status["state"] != "queued" && status["state"] != "running";
    })) << status;
    return status;
  };
  // A first job through the service: once it has ended, the thread has
  // gone back to an empty queue.
  core.send_line(R"({"id":1,"method":"nativeJobStart","args":["toolboxRun",[]]})");
  const Json first = Json::parse(core.read_line());
  ASSERT_TRUE(first["result"].contains("id")) << first;
  // Waiting for the end matters: only then can the thread come back to an empty queue, which is
  // the idle state this test needs.
  EXPECT_EQ(ended(first["result"]["id"])["state"], "failed");

  // Another program writes the row as the service's own start would.
  const std::vector<std::string> queue_job = {
      "python3", "-c",
      R"py(import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); cur = c.execute("""INSERT INTO native_jobs(lane,payload_json,max_attempts,created_at,updated_at) VALUES('toolbox','{"args":[],"method":"toolboxRun"}',1,0,0)"""); c.commit(); print(cur.lastrowid))py",
      (dir / "library.db").string()};
  // The second round shows that the thread wakes again after going idle once more, not just the
  // first time.
  for (int round = 0; round < 2; ++round) {
    const ProcessResult queued = run_process(queue_job);
    ASSERT_EQ(queued.exit_code, 0) << queued.err;
    // The script prints the new row id after its commit; stoll stops at the newline that follows
    // the digits.
    const Json status = ended(std::stoll(queued.out));
    EXPECT_EQ(status["state"], "failed") << status;
    EXPECT_EQ(status["error"], "未知工具") << status;
  }
  EXPECT_EQ(core.finish().exit_code, 0);
}

}  // namespace
}  // namespace tovi::test
