// The runner of the speech jobs' programs against real /bin/sh children:
// what a failed exit reads as, the logs, the ticket's cancel flag, the time
// limit, the watched output file with its cap and progress rows, and that
// a killed worker takes its program with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/speech/speech_runner.h"
#include "shared/process.h"
#include "tests/core/speech/speech_fixtures.h"

namespace tovi {
namespace {

using namespace test;
using std::chrono::seconds;

// Feeds short shell scripts to run_speech_process and compares what comes back with the log files,
// the database rows and the processes left running. A test makes its own ClaimedJob, whose row
// holds kTicket, so runs share no database or folder. Scripts that must be stopped write their
// process id to a file first, which pid_in reads to tell when the program is up and whether it is
// gone. The process setup below is called for its effect while globals are initialised, ahead of
// the tests.
[[maybe_unused]] const bool kProcessReady = (init_process_platform(), true);

// The script travels as one argument after -c, so the shell does all the parsing. Paths pasted
// into it are not quoted, so a test folder whose path holds spaces would split them.
Command sh(const std::string& script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  return command;
}

// Appends whole strings, because std::string(count, char) could repeat only a single byte and not
// a three-byte character.
std::string repeat(const std::string& unit, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// The shell creates the file before echo fills it, so an empty read is normal and gives -1, which
// callers waiting for a value above 0 take as not ready. Text that is not a number makes std::stol
// throw.
pid_t pid_in(const fs::path& file) {
  const std::string text = read_file(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// The ok field decides which side of the result text is compared with; capture and limit are
// handed to the runner unchanged.
struct ExitCase {
  std::string label;
  std::string script;
  bool capture;
  std::optional<seconds> limit;
  bool ok;
  std::string text;  // the answer, or the error's message
};

TEST(SpeechRunner, ExitsReadAsTheirOutputOrTheirStatus) {
  // 1,100 letters plus 900 characters make 2,000, so dropping the first 1,100 leaves just this
  // tail of 2,700 bytes. A cut at 900 bytes would leave only 300 characters.
  const std::string tail = repeat("语", 900);
  // 1,100 ASCII letters and 900 three-byte characters: the message keeps
  // the last 900 characters, not bytes.
  const std::string chatty = "awk 'BEGIN{for(i=0;i<1100;i++)printf \"a\";for(i=0;i<900;i++)printf \"语\"}' >&2; exit 3";
  // A failure reads as its trimmed error output, and falls back to the exit status or signal when
  // that is blank. In the signal row $$ is the shell's own id, so the shell itself dies by the
  // signal. In the last row exec turns the shell into sleep, so no second process outlives the
  // limit.
  const ExitCase cases[] = {
      {"2,000 characters then exit 3", chatty, true, std::nullopt, false, tail},
      {"the same with the error output in the log", chatty, false, std::nullopt, false, tail},
      {"exit 1 without output", "exit 1", true, std::nullopt, false, "子进程退出 exit code: 1"},
      {"only white space on error output", "printf '  \\n' >&2; exit 2", true, std::nullopt, false,
       "子进程退出 exit code: 2"},
      {"killed by a signal", "kill -KILL $$", true, std::nullopt, false, "子进程退出 signal: 9"},
      {"output trimmed of white space", "echo '  broken pipe  ' >&2; exit 4", true, std::nullopt, false, "broken pipe"},
      {"captured success answers standard output", "echo out; echo err >&2", true, std::nullopt, true, "out\n"},
      {"uncaptured success answers the error output", "echo out; echo err >&2", false, std::nullopt, true, "err\n"},
      {"the time limit", "exec sleep 30", true, seconds(1), false, "模型处理超时"},
  };
  for (const ExitCase& c : cases) {
    ClaimedJob job;
    const fs::path log = job.data / "work.log";
    auto ran = run_speech_process(job.state, kTicket, sh(c.script), log, c.capture, c.limit, std::nullopt);
    ASSERT_EQ(ran.ok(), c.ok) << c.label << ": " << (ran ? *ran : ran.error().joined());
    EXPECT_EQ(ran ? *ran : ran.error().message, c.text) << c.label;
    // Both logs must exist even for a script that printed nothing. The second name is derived from
    // the first: work.log gives work.stderr.log.
    EXPECT_TRUE(fs::exists(log)) << c.label;
    EXPECT_TRUE(fs::exists(job.data / "work.stderr.log")) << c.label;
  }
}

TEST(SpeechRunner, LogsGoWhereTheCaptureChoiceSendsThem) {
  for (const bool capture : {true, false}) {
    ClaimedJob job;
    const fs::path log = job.data / "prepare.log";
    // Old text that must be gone afterwards, which shows that a run starts its log afresh and does
    // not append.
    write_file(log, "an older run\n");
    ASSERT_TRUE(
        run_speech_process(job.state, kTicket, sh("echo out; echo err >&2"), log, capture, std::nullopt, std::nullopt)
            .ok());
    // Without capture the error output goes to the main log, and the standard output "out" lands
    // in neither file.
    EXPECT_EQ(read_file(log), capture ? "out\n" : "err\n") << capture;
    EXPECT_EQ(read_file(job.data / "prepare.stderr.log"), capture ? "err\n" : "") << capture;
  }
}

TEST(SpeechRunner, ALogLargerThanTheReadCapIsCutThere) {
  ClaimedJob job;
  const fs::path log = job.data / "work.log";
  // The cap is 262,144 bytes, so the invalid byte at position 300,000 lies beyond it. Its absence
  // from the result shows that the start of the file is what is kept.
  write_file(log, std::string(300000, 'x') + "\xff");
  EXPECT_EQ(read_log_text(log), std::string(262144, 'x'));
  write_file(log, "ok \xff\n");
  // A lone 0xFF is not valid UTF-8 and comes back as the three bytes of U+FFFD.
  EXPECT_EQ(read_log_text(log), "ok \xEF\xBF\xBD\n");
  EXPECT_EQ(read_log_text(job.data / "missing.log"), "");
}

TEST(SpeechRunner, ACancelledOrReplacedTicketStopsBeforeAnythingStarts) {
  // Two ways to lose the ticket: its cancel flag is set, or the row now carries a token other than
  // kTicket. Both read as the same message.
  const char* const updates[] = {"UPDATE tovi_speech_job SET cancel=1", "UPDATE tovi_speech_job SET token='other'"};
  for (const char* update : updates) {
    ClaimedJob job;
    job.exec(update);
    auto ran = run_speech_process(job.state, kTicket, sh("touch " + (job.data / "ran").string()), job.data / "work.log",
                                  true, std::nullopt, std::nullopt);
    ASSERT_FALSE(ran.ok()) << update;
    EXPECT_EQ(ran.error().message, "已取消") << update;
    EXPECT_FALSE(fs::exists(job.data / "ran")) << update;
    // No log either, so the ticket is checked before the log files are opened, not just before the
    // program starts.
    EXPECT_FALSE(fs::exists(job.data / "work.log")) << update;
  }
}

TEST(SpeechRunner, CancellingWhileTheProgramRunsEndsIt) {
  ClaimedJob job;
  const fs::path pid_file = job.data / "child.pid";
  // The main thread is blocked inside the runner, so the cancel comes from a second thread with a
  // connection of its own.
  std::thread canceller([&] {
    auto db = open_database((job.data / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
    ASSERT_TRUE(db.ok());
    // Waiting for the process id makes sure the program is already running; an earlier cancel
    // would only repeat the check made before the start.
    EXPECT_TRUE(eventually([&] { return pid_in(pid_file) > 0; }));
    EXPECT_TRUE(exec_batch(*db, "UPDATE tovi_speech_job SET cancel=1").ok());
  });
  // exec keeps the process id, so the number the shell wrote is also that of sleep.
  auto ran = run_speech_process(job.state, kTicket, sh("echo $$ > " + pid_file.string() + "; exec sleep 300"),
                                job.data / "work.log", true, std::nullopt, std::nullopt);
  // Join before the first ASSERT: leaving the test with a joinable thread would end the whole
  // process through std::terminate.
  canceller.join();
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message, "已取消");
  // Checked without waiting, since the program must be gone by the time the runner returns.
  EXPECT_FALSE(process_running(pid_in(pid_file)));
}

TEST(SpeechRunner, AWatchedFileOneByteOverItsCapIsStopped) {
  ClaimedJob job;
  const fs::path part = job.data / "model.part";
  // 11 bytes exceed the cap of 10 but not the total of 100, so it is the cap that counts. The long
  // sleep means that only the runner can end the program in time.
  auto ran = run_speech_process(job.state, kTicket, sh("head -c 11 /dev/zero > " + part.string() + "; exec sleep 300"),
                                job.data / "work.log", false, std::nullopt, ProgressWatch{part, 0, 10, 100});
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message, "语音模型下载超过固定大小");
}

TEST(SpeechRunner, AWatchedFileReportsItsGrowthAsTheJobsProgress) {
  ClaimedJob job;
  job.exec(
      "INSERT INTO model_service_requests(model,token,action,state,started_at) VALUES('qwen-asr','t','install',"
      "'running',0)");
  const fs::path part = job.data / "model.part";
  // Exactly the cap is allowed; the progress row is written while it runs.
  auto ran = run_speech_process(job.state, kTicket, sh("head -c 10 /dev/zero > " + part.string() + "; sleep 1"),
                                job.data / "work.log", false, std::nullopt, ProgressWatch{part, 500, 10, 1000});
  ASSERT_TRUE(ran.ok()) << ran.error().joined();
  // 500 bytes counted from before plus the 10 in the file give 510 of 1,000.
  EXPECT_EQ(job.rows("SELECT token,done,total FROM tovi_speech_model_progress"),
            (std::vector<Json>{{{"done", 510}, {"token", kTicket}, {"total", 1000}}}));
  // The request row is updated as well, although its token 't' differs from the job's ticket.
  EXPECT_EQ(job.rows("SELECT done,total FROM model_service_requests"),
            (std::vector<Json>{{{"done", 510}, {"total", 1000}}}));
}

TEST(SpeechRunner, ACancelledModelRequestStopsOnlyAWatchedRun) {
  ClaimedJob job;
  job.exec(
      "INSERT INTO model_service_requests(model,token,action,state,started_at,cancel) VALUES('qwen-asr','t',"
      "'install','running',0,1)");
  const fs::path part = job.data / "model.part";
  // The job's own cancel flag is still clear here; the stop comes from the flag on the model
  // request.
  auto watched = run_speech_process(job.state, kTicket, sh("exec sleep 300"), job.data / "work.log", false,
                                    std::nullopt, ProgressWatch{part, 0, 10, 10});
  ASSERT_FALSE(watched.ok());
  EXPECT_EQ(watched.error().message, "已取消");
  // The cancelled request row is still there, yet a run without a watch ignores it and succeeds.
  EXPECT_TRUE(
      run_speech_process(job.state, kTicket, sh("exit 0"), job.data / "work.log", false, std::nullopt, std::nullopt)
          .ok());
}

TEST(SpeechRunner, AKilledWorkerLeavesNoProgramBehind) {
  ClaimedJob job;
  const fs::path pid_file = job.data / "sleep.pid";
  Command holder;
  holder.program = TOVI_TEST_SPEECH_RUNNER;
  holder.args = {job.data.string(), kTicket, "/bin/sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 300"};
  auto started = start_live_child(holder);
  ASSERT_TRUE(started.ok()) << started.error().joined();
  ASSERT_TRUE(eventually([&] { return pid_in(pid_file) > 0; }));
  const pid_t sleeping = pid_in(pid_file);
  // Proves that the program was alive before the kill, so that its absence afterwards means
  // something.
  ASSERT_TRUE(process_running(sleeping));
  // SIGKILL cannot be caught, so the worker gets no chance to stop its program itself. The end of
  // the program follows a little later, which is why the next check polls.
  ASSERT_EQ(::kill(started->child.pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !process_running(sleeping); }));
}

}  // namespace
}  // namespace tovi
