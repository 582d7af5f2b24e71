// The toolbox's process runner, tool location and small helpers, driving a
// real child program whose output, exit code and run time each case picks.
#include "core/toolbox/toolbox_process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/runtime/jobs.h"
#include "core/service/router.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

const fs::path kChild = TOVI_TEST_CHILD;

// A set value means success is expected and the error text is ignored; without one the run must
// fail with exactly this message.
struct Expect {
  std::optional<std::string> value;  // the answer, or
  std::string error;                 // the error's message
};

// A failed ASSERT leaves only this function, so a loop that calls it still goes on to its
// remaining cases. The label is what identifies the case in the output.
void check(const Result<std::string>& got, const Expect& expect, const std::string& label) {
  if (expect.value) {
    ASSERT_TRUE(got.ok()) << label << ": " << got.error().joined();
    EXPECT_EQ(*got, *expect.value) << label;
  } else {
    ASSERT_FALSE(got.ok()) << label;
    EXPECT_EQ(got.error().message, expect.error) << label;
  }
}

// Repeats a whole piece, so characters of several bytes such as "é" stay intact; std::string's own
// fill constructor repeats single bytes only.
std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RunToolProcessTest, ResultsOfOneRun) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int deadline;
    size_t cap;
    Expect expect;
  };
  // 1,300 characters of two bytes each. The expected 1,200 characters are 2,400 bytes, so the cut
  // has to count characters and not bytes.
  const std::string long_error = repeat("é", 1300);
  // The cap is inclusive: 100 bytes pass, while 101 are refused as a whole, not shortened. Error
  // text comes back untrimmed and without the exit code. The invalid byte is expected as U+FFFD,
  // the bytes EF BF BD. Those literals are split because a hex escape takes every hex digit that
  // follows, and the "b" would become part of it.
  const Case cases[] = {
      {"exactly the cap", {"out", "100"}, 10, 100, {std::string(100, 'x'), ""}},
      {"one byte over", {"out", "101"}, 10, 100, {std::nullopt, "图片处理输出超过上限"}},
      {"far over", {"out", "1000000"}, 10, 100, {std::nullopt, "图片处理输出超过上限"}},
      {"exit code with its error", {"fail", "3", "  bad input\n"}, 10, 100, {std::nullopt, "  bad input\n"}},
      {"exit code, silent", {"fail", "1", ""}, 10, 100, {std::nullopt, ""}},
      {"error cut to 1,200 characters", {"fail", "2", long_error}, 10, 100, {std::nullopt, repeat("é", 1200)}},
      {"invalid UTF-8 replaced",
       {"fail", "2",
        "a\xff"
        "b"},
       10,
       100,
       {std::nullopt,
        "a\xEF\xBF\xBD"
        "b"}},
      {"past the deadline, with output", {"sleep", "30"}, 1, 100, {std::nullopt, "图片处理超时，请降低尺寸后重试"}},
  };
  for (const Case& c : cases) check(run_tool_process(kChild, c.args, c.deadline, c.cap), c.expect, c.label);
}

TEST(RunToolProcessTest, StandardInputFileAndStartFailures) {
  TempDir dir;
  test::write_file(dir / "input.bin", "frame bytes");
  check(run_tool_process(kChild, {"cat"}, 10, 100, dir / "input.bin"), {"frame bytes", ""}, "fed from a file");
  // Without a file the child sees end of input at once, so cat finishes with empty output instead
  // of waiting.
  check(run_tool_process(kChild, {"cat"}, 10, 100), {"", ""}, "null device without a file");

  auto missing_input = run_tool_process(kChild, {"cat"}, 10, 100, dir / "missing.bin");
  ASSERT_FALSE(missing_input);
  // The system's text goes into the causes, not the message. A missing input and a missing program
  // give the same cause, so the causes alone do not tell which was absent.
  EXPECT_EQ(missing_input.error().causes, std::vector<std::string>{"No such file or directory"});
  auto missing_program = run_tool_process(dir / "missing-program", {}, 10, 100);
  ASSERT_FALSE(missing_program);
  EXPECT_EQ(missing_program.error().causes, std::vector<std::string>{"No such file or directory"});
}

TEST(RunToolOutputTest, ResultsOfOneRun) {
  TempDir dir;
  AppState state = test::open_test_library(dir.path());
  // Failures of a started program are prefixed with its file name, without the folder, and a
  // full-width colon.
  const std::string name = kChild.filename().string();
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int deadline;
    Expect expect;
  };
  // Unlike run_tool_process, this runner trims output and keeps only the end of the error text.
  // The final line break does not count as a line of its own, so five lines reduce to "three",
  // "four" and "five". The limit on length counts characters: 1,500 three-byte ones become 1,000.
  // A silent failure still shows the name and the colon.
  const Case cases[] = {
      {"trimmed output", {"echo", " \n 1920x1080\r\n\t"}, 120, {"1920x1080", ""}},
      {"last three lines",
       {"fail", "1", "one\ntwo\nthree\nfour\nfive\n"},
       120,
       {std::nullopt, name + "：three\nfour\nfive"}},
      {"carriage returns dropped", {"fail", "1", "one\r\ntwo\r\n"}, 120, {std::nullopt, name + "：one\ntwo"}},
      {"silent failure", {"fail", "1", ""}, 120, {std::nullopt, name + "："}},
      {"lines cut to 1,000 characters",
       {"fail", "1", repeat("字", 1500)},
       120,
       {std::nullopt, name + "：" + repeat("字", 1000)}},
      // The last lines survive a log far longer than what is kept of it.
      {"tail of a long log",
       {"flood", "400000", "x\ny\nInvalid data found\n"},
       120,
       {std::nullopt, name + "：x\ny\nInvalid data found"}},
      {"deadline", {"sleep", "30"}, 1, {std::nullopt, name + "：处理超时"}},
      {"output over the cap",
       {"out", std::to_string(kToolOutputCap + 1)},
       120,
       {std::nullopt, name + "：输出超过上限"}},
  };
  for (const Case& c : cases)
    check(run_tool_output(state, kChild, c.args, std::chrono::seconds(c.deadline)), c.expect, c.label);

  auto missing = run_tool_output(state, dir / "missing-program", {}, std::chrono::seconds(10));
  ASSERT_FALSE(missing);
  // A program that could not be started is named by its full path, unlike the failures above, and
  // the system's reason is kept in the causes.
  EXPECT_EQ(missing.error().message, "无法启动 " + (dir / "missing-program").string());
  EXPECT_FALSE(missing.error().causes.empty());
}

// A cancel of the native job that runs the child ends the child's whole
// group; the job then ends as cancelled.
TEST(RunToolOutputTest, CancellingTheJobEndsTheChild) {
  TempDir dir;
  AppState state = test::open_test_library(dir.path());
  ASSERT_TRUE(install_core_methods());
  // The cancelling thread gets a state of its own, because the main thread is busy with the first
  // one while the job runs.
  auto other = open_state_rw();
  ASSERT_TRUE(other) << other.error().joined();
  // The child creates this file with its process id in it. Its appearance tells the canceller that
  // the child is running, and the id is used at the end to look for the process.
  const fs::path marker = dir / "child.pid";

  auto started = dispatch_command(state, "nativeJobStart", args_of(Json::parse(R"(["toolboxRun", []])")));
  ASSERT_TRUE(started.ok()) << started.error().joined();
  const int64_t id = started.value()["id"];

  std::optional<Result<std::string>> ran;
  // Must start before run_next_job, which blocks until the child ends. It waits for at most 12,000
  // steps of 10 ms, about 120 seconds, and then sends the cancel even if the marker never
  // appeared.
  std::thread canceller([&] {
    for (int i = 0; i < 12000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto cancelled = dispatch_command(*other, "nativeJobCancel", args_of(Json::array({id})));
    EXPECT_TRUE(cancelled.ok()) << cancelled.error().joined();
  });
  // This handler takes the place of the real toolboxRun. It reports success whatever the child
  // did, so the "cancelled" state checked at the end can only come from the cancel request. The
  // 600 second deadline is far beyond the child's 120 second sleep, which keeps a timeout from
  // being mistaken for a cancel.
  auto job = run_next_job(state, [&](AppState& job_state, const std::string&, const JsonArgs&) {
    ran = run_tool_output(job_state, kChild, {"sleep", "120", marker.string()}, std::chrono::seconds(600));
    return Result<Json>(Json(nullptr));
  });
  // Joined before the first ASSERT below: a failed one returns, and destroying a thread that is
  // still joinable ends the whole test program. It also keeps the captured locals alive for as
  // long as the thread uses them.
  canceller.join();
  ASSERT_TRUE(job && *job);
  ASSERT_TRUE(ran.has_value());
  ASSERT_FALSE(*ran);
  EXPECT_EQ(ran->error().message, "任务已取消");
  // The child was killed and reaped before the run returned.
  const pid_t child = static_cast<pid_t>(std::stol(test::read_file(marker)));
  // Signal 0 delivers nothing and only asks whether the process exists. A child that was killed
  // but not yet reaped would still answer with 0.
  EXPECT_EQ(kill(child, 0), -1);
  EXPECT_EQ(job_status(state, id).value()["state"], "cancelled");
}

TEST(RunToolOutputTest, OutsideAJobNothingIsAsked) {
  TempDir dir;
  AppState state = test::open_test_library(dir.path());
  // The poll answers whether a cancel was requested. This state runs no job, so the answer is
  // false and the run goes ahead normally.
  EXPECT_FALSE(job_cancel_poll(state)());
  check(run_tool_output(state, kChild, {"echo", "ok"}, std::chrono::seconds(10)), {"ok", ""}, "no job");
}

TEST(ResolveToolTest, InstallationThenPathForTheMediaPrograms) {
  TempDir dir;
  AppState state{dir.path(), dir / "resources", {}};
  const fs::path bin = dir / "resources" / "native" / "bin";
  fs::create_directories(bin);
  fs::create_directories(dir / "path");
  fs::copy_file(kChild, bin / "tovi-heif");
  fs::copy_file(kChild, dir / "path" / "ffprobe");
  fs::copy_file(kChild, dir / "path" / "gs");
  test::write_file(dir / "path" / "ffmpeg", "#!/bin/sh\n");  // not a native program: passed over
  // The script is made executable so that it is passed over for its content and not for a missing
  // permission.
  fs::permissions(dir / "path" / "ffmpeg", fs::perms::owner_all);
  const std::string path = (dir / "path").string();
  ScopedEnv env("PATH", path.c_str());

  // The installation's folder comes first, then PATH for the two media programs. When neither has
  // the tool, the bare name is returned, so a result from resolve_tool does not prove that the
  // program exists.
  EXPECT_EQ(resolve_tool(state, "tovi-heif"), bin / "tovi-heif");
  EXPECT_EQ(resolve_tool(state, "ffprobe"), dir / "path" / "ffprobe");
  EXPECT_EQ(resolve_tool(state, "ffmpeg"), fs::path("ffmpeg"));
  EXPECT_EQ(resolve_tool(state, "gs"), fs::path("gs"));  // only ffmpeg and ffprobe are searched here

  // probe_tool also searches PATH for gs, which resolve_tool does not, and runs what it finds. It
  // answers with the path only if that run succeeds: the installed tovi-heif is found, but exits
  // with 1 and yields nothing.
  EXPECT_EQ(probe_tool(state, "gs", {"--version"}), dir / "path" / "gs");
  EXPECT_EQ(probe_tool(state, "tovi-heif", {"fail", "1", "no"}), std::nullopt);
  EXPECT_EQ(probe_tool(state, "ffmpeg", {"--version"}), std::nullopt);
  EXPECT_EQ(probe_tool(state, "djxl", {"--version"}), std::nullopt);
}

TEST(ReadFileCappedTest, CapAndItsMessage) {
  TempDir dir;
  test::write_file(dir / "small", std::string(16384, 'a'));
  test::write_file(dir / "large", std::string(20000, 'b'));
  test::write_file(dir / "mib", std::string((1 << 20) + 1, 'c'));
  check(read_file_capped(dir / "small", 16384), {std::string(16384, 'a'), ""}, "exactly the cap");
  // The message shows the cap in whole MiB, not the file's size: 16,384 / 1,048,576 rounds down to
  // 0, and 1 << 20 gives exactly 1.
  check(read_file_capped(dir / "large", 16384), {std::nullopt, "文件超过0 MiB读取上限"}, "under 1 MiB shows 0");
  check(read_file_capped(dir / "mib", 1 << 20), {std::nullopt, "文件超过1 MiB读取上限"}, "one byte over 1 MiB");
  auto missing = read_file_capped(dir / "missing", 64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().causes, std::vector<std::string>{"No such file or directory"});
}

TEST(UniqueTokenTest, DistinctAcrossThreads) {
  std::vector<std::vector<std::string>> drawn(4);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so no lock is needed. The outer vector has its full size
  // from the start, so the captured references stay valid.
  for (auto& mine : drawn)
    threads.emplace_back([&mine] {
      for (int i = 0; i < 500; ++i) mine.push_back(unique_token());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& mine : drawn) all.insert(mine.begin(), mine.end());
  // 4 threads with 500 tokens each make 2,000. The set drops duplicates, so a single repeated
  // token would lower the count.
  EXPECT_EQ(all.size(), 2000u);
  const std::string token = unique_token();
  const auto first = token.find('-');
  const auto second = token.find('-', first + 1);
  ASSERT_NE(second, std::string::npos);
  // The text between the first two dashes is the process id, which keeps tokens of processes
  // running at the same time apart. The length leaves out both dashes.
  EXPECT_EQ(token.substr(first + 1, second - first - 1), std::to_string(getpid()));
  EXPECT_EQ(token.find_first_not_of("0123456789-"), std::string::npos);
}

TEST(PickPathTest, WhatTheHostChose) {
  TempDir dir;
  test::write_file(dir / "photo.PNG", "p");
  test::write_file(dir / "notes", "n");
  // A folder on disk, yet accepted in "file" mode below because of its extension; the plain folder
  // beside it is refused.
  fs::create_directories(dir / "model.mlpackage");
  fs::create_directories(dir / "folder");
  const std::string root = dir.path().string();
  struct Case {
    const char* mode;
    std::vector<std::string> extensions;
    Json host;
    std::string error;  // empty: accepted unchanged
  };
  // Extensions match regardless of case, so "png" accepts photo.PNG. The absolute path check comes
  // before the mode check: the unknown mode "open" is reported only for the absolute path. "save"
  // needs just the parent folder, as the file may not exist yet. Empty text or a number from the
  // host counts as no picker at all.
  const Case cases[] = {
      {"file", {"png"}, root + "/photo.PNG", ""},
      {"file", {}, root + "/notes", ""},
      {"file", {"png"}, root + "/notes", "所选文件格式不受支持"},
      {"file", {"jpg"}, root + "/photo.PNG", "所选文件格式不受支持"},
      {"file", {}, root + "/model.mlpackage", ""},
      {"file", {}, root + "/folder", "所选文件不存在"},
      {"file", {}, root + "/missing.png", "所选文件不存在"},
      {"folder", {}, root + "/folder", ""},
      {"folder", {}, root + "/notes", "所选目录不存在"},
      {"save", {}, root + "/new-file.gpl", ""},
      {"save", {}, root + "/missing/new-file.gpl", "保存位置不存在"},
      {"open", {}, root + "/notes", "未知的文件选择方式"},
      {"open", {}, "relative/notes", "请选择绝对路径"},
      {"file", {}, "", kFilePickerMissing},
      {"file", {}, 42, kFilePickerMissing},
  };
  for (const Case& c : cases) {
    auto picked = pick_path(c.mode, c.extensions, &c.host);
    if (c.error.empty()) {
      ASSERT_TRUE(picked) << c.host << ": " << picked.error().joined();
      EXPECT_EQ(*picked, fs::path(c.host.get<std::string>()));
    } else {
      ASSERT_FALSE(picked) << c.host;
      EXPECT_EQ(picked.error().message, c.error) << c.mode << " " << c.host;
    }
  }
  // Absent: no picker ran. An explicit null: the user cancelled it.
  auto absent = pick_path("file", {}, nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, kFilePickerMissing);
  const Json cancelled = nullptr;
  // Cancelling is a success that holds no path, so callers have to test the result first and then
  // the optional inside it.
  auto none = pick_path("file", {}, &cancelled);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace tovi
