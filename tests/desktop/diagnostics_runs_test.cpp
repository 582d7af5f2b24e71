// One-shot diagnostics runs against the fake core: what the child is
// given, how its answer and its failures come back, the deadline, and
// the begin and finish records of a desktop run.
#include "desktop/diagnostics_runs.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "desktop/capture_control.h"
#include "desktop/desktop_state.h"
#include "tests/desktop/fake_core_fixture.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeCoreProgram;

// The folder does not have to exist for the fake. It reaches the child as TOVI_DIAGNOSTICS_DIR,
// which the fake logs as "diagnosticsDir".
DiagnosticsPaths paths_of(const FakeCoreProgram& program) { return {program.core, program.data / ".diagnostics"}; }

// Fills only the script's "diagnostics" table. In a rule, a missing "stdout" or "stderr" writes
// nothing and a missing "exit" means 0.
Json diagnostics_rules(Json operations) { return Json{{"diagnostics", std::move(operations)}}; }

TEST(DiagnosticsRunsTest, TheRequestGoesToStandardInputAsCompactJsonWithNoLineFeed) {
  FakeCoreProgram program(diagnostics_rules({{"diagnosticsDesktopBegin", {{"stdout", R"({"token":"t-1"})"}}}}));
  auto answer = run_core_diagnostics(paths_of(program), "diagnosticsDesktopBegin", Json::array());
  ASSERT_TRUE(answer) << answer.error().joined();
  EXPECT_EQ(*answer, (Json{{"token", "t-1"}}));
  // The fake logs a run before it looks up the rule, so even a run that fails or is killed later
  // leaves its arguments and input here.
  const auto runs = program.events_of("diagnostics");
  ASSERT_EQ(runs.size(), 1u);
  // The fake reads its input to the end and logs it unchanged, so a trailing line feed would show
  // as "[]\n" and fail the comparison.
  EXPECT_EQ(runs[0]["stdin"], "[]");
  EXPECT_EQ(runs[0]["argv"], (Json{"--diagnostics", "diagnosticsDesktopBegin", "-"}));
  EXPECT_EQ(runs[0]["diagnosticsDir"], (program.data / ".diagnostics").string());
}

TEST(DiagnosticsRunsTest, TheChildsExitDecidesTheAnswer) {
  struct Case {
    Json rule;
    bool ok;
    Json answer;
    const char* error;
  };
  // The exit code is decisive, not the output: the second case prints valid JSON but exits with 1,
  // so its standard error, stripped of the outer blanks and the line feed, becomes the message.
  // The third exits with 3 and says nothing, which leaves the fixed text.
  const Case cases[] = {
      // Standard error beside a clean exit is only talk.
      {Json{{"stdout", "{\"ok\":true}\n"}, {"stderr", "warning\n"}}, true, Json{{"ok", true}}, ""},
      {Json{{"stdout", "{\"ok\":true}"}, {"stderr", "  诊断库无法打开：磁盘已满\n"}, {"exit", 1}}, false, Json(),
       "诊断库无法打开：磁盘已满"},
      {Json{{"exit", 3}}, false, Json(), "本机诊断程序未能完成"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    FakeCoreProgram program(diagnostics_rules({{"diagnosticsExport", c.rule}}));
    auto answer = run_core_diagnostics(paths_of(program), "diagnosticsExport", Json::array({1}));
    // Has to stop the case on a mismatch, since the lines below read the value or the error
    // according to c.ok.
    ASSERT_EQ(answer.ok(), c.ok);
    if (c.ok)
      EXPECT_EQ(*answer, c.answer);
    else
      EXPECT_EQ(answer.error().message, c.error);
  }
  // A clean exit is not enough: output that does not parse as JSON is a failure too.
  FakeCoreProgram garbled(diagnostics_rules({{"diagnosticsExport", {{"stdout", "not json"}}}}));
  EXPECT_FALSE(run_core_diagnostics(paths_of(garbled), "diagnosticsExport", Json::array()));
}

TEST(DiagnosticsRunsTest, AMissingProgramCannotBeStarted) {
  test::TempDir dir;
  // The temporary folder exists and only the program in it does not, so the error comes from the
  // start itself and not from a child's exit.
  auto answer =
      run_core_diagnostics({dir / "no-such-core", dir / ".diagnostics"}, "diagnosticsDesktopBegin", Json::array());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "无法启动本机诊断程序");
}

TEST(DiagnosticsRunsTest, AHungChildIsKilledAtItsDeadline) {
  // The rule sleeps for 600 seconds against a limit of 300 ms, so the run can only end in time by
  // being killed. The fake logs its pid before it sleeps, which is how the test finds the process
  // afterwards.
  FakeCoreProgram program(diagnostics_rules({{"diagnosticsDesktopFinish", {{"sleepMs", 600000}}}}));
  auto answer = run_core_diagnostics_within(paths_of(program), "diagnosticsDesktopFinish", Json::array({"t"}), 300ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "本机诊断程序超时");
  const auto runs = program.events_of("diagnostics");
  ASSERT_EQ(runs.size(), 1u);
  const pid_t pid = runs[0]["pid"].get<pid_t>();
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody has
  // waited for would still be found, so ESRCH shows that it was reaped as well.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(DiagnosticsRunsTest, EachOperationHasItsDeadline) {
  // Operations that record something get the short limit; the ones below get four times as long.
  for (const char* op :
       {"diagnosticsDesktopBegin", "diagnosticsDesktopFinish", "diagnosticsRecordHost", "diagnosticsImportHostCrashes"})
    EXPECT_EQ(diagnostics_deadline(op), 30s) << op;
  for (const char* op : {"diagnosticsExport", "feedbackSubmit", "diagnosticsSummary"})
    EXPECT_EQ(diagnostics_deadline(op), 120s) << op;
}

TEST(DiagnosticsRunsTest, TheFinishRecordIsSentOnceWithTheBeginToken) {
  FakeCoreProgram program(diagnostics_rules({{"diagnosticsDesktopBegin", {{"stdout", R"({"token":"run-7"})"}}},
                                             {"diagnosticsDesktopFinish", {{"stdout", R"({"finished":true})"}}}}));
  {
    DesktopRunRecord record = record_desktop_begin(paths_of(program));
    ASSERT_EQ(record.token, "run-7");
    record_desktop_finish(record);
    // The cleared token is what marks the record as finished, so the second call and the
    // destructor have nothing to send.
    EXPECT_FALSE(record.token);
    record_desktop_finish(record);
  }  // letting go sends nothing more
  // One begin and one finish; a third run would come from the repeated call or from the
  // destructor.
  const auto runs = program.events_of("diagnostics");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["argv"][1], "diagnosticsDesktopFinish");
  EXPECT_EQ(runs[1]["stdin"], R"(["run-7"])");
}

TEST(DiagnosticsRunsTest, LettingGoOfTheRecordSendsTheFinish) {
  FakeCoreProgram program(diagnostics_rules({{"diagnosticsDesktopBegin", {{"stdout", R"({"token":"run-8"})"}}},
                                             {"diagnosticsDesktopFinish", {{"stdout", "{}"}}}}));
  { DesktopRunRecord record = record_desktop_begin(paths_of(program)); }
  // Read without polling, so this relies on the destructor waiting for the finish run rather than
  // just starting it.
  const auto runs = program.events_of("diagnostics");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["stdin"], R"(["run-8"])");
}

TEST(DiagnosticsRunsTest, ABeginWithoutAStringTokenLeavesTheRunUnrecorded) {
  // A token of the wrong type, an answer that is not an object, and a failed run. The first two
  // share one message, while the third passes on the child's own words with a single line feed at
  // the end.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"stdout", R"({"token":7})"}}, "无法记录桌面启动：缺少桌面诊断会话\n"},
      {Json{{"stdout", "[]"}}, "无法记录桌面启动：缺少桌面诊断会话\n"},
      {Json{{"stderr", "诊断库损坏\n"}, {"exit", 1}}, "无法记录桌面启动：诊断库损坏\n"},
  };
  for (const auto& [rule, line] : cases) {
    SCOPED_TRACE(rule.dump());
    FakeCoreProgram program(diagnostics_rules({{"diagnosticsDesktopBegin", rule}}));
    // Capturing spans the record's whole life, so the exact comparison below would also catch a
    // line printed by its destructor.
    testing::internal::CaptureStderr();
    {
      DesktopRunRecord record = record_desktop_begin(paths_of(program));
      EXPECT_FALSE(record.token);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(program.events_of("diagnostics").size(), 1u);  // no finish
  }
}

TEST(DiagnosticsRunsTest, AFailedDiscardRecordsTheHostEvent) {
  // The discard is answered with an error, which is what sets off the host record; "version" needs
  // a rule so that the service can answer it.
  FakeCoreProgram program(Json{
      {"requests", {{"version", {{"result", "fake"}}}, {"captureRecordingDiscard", {{"error", "录制会话不存在"}}}}},
      {"diagnostics", {{"diagnosticsRecordHost", {{"stdout", "null"}}}}}});
  LibraryLocation location{program.data, program.data, {}, false, false};
  auto state = start_core(program.program_dir, location, paths_of(program));
  ASSERT_TRUE(state) << state.error().joined();
  // The test gives up its only reference here, so the detached work has to keep the state alive by
  // itself.
  spawn_detached(std::shared_ptr<DesktopState>(std::move(state).value()), 7);
  // The work goes on after the call returns, hence the polling. The fake logs a run only after
  // reading all its input, so the "stdin" checked below is complete.
  ASSERT_TRUE(eventually([&] { return program.events_of("diagnostics").size() == 1; }));
  const auto run = program.events_of("diagnostics")[0];
  EXPECT_EQ(run["argv"][1], "diagnosticsRecordHost");
  EXPECT_EQ(run["stdin"], R"(["recording_failed"])");
  // No polling needed: the discard's line was logged before its error went back, and so before the
  // host record. It is the second line the service got.
  const auto lines = program.events_of("service");
  ASSERT_EQ(lines.size(), 2u);
  const Json discard = Json::parse(lines[1]["line"].get<std::string>());
  EXPECT_EQ(discard["method"], "captureRecordingDiscard");
  EXPECT_EQ(discard["args"], Json::array({7}));
}

}  // namespace
}  // namespace tovi
