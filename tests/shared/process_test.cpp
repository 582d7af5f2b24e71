// The process runner: deadlines, the child's process group, standard
// input, the capped pipe reader, the stop request and the child waiter,
// each against real child processes.
#include "shared/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "shared/files.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::TempDir;

// Like main(): a child closing a pipe must not kill the test program.
[[maybe_unused]] const bool kProcessReady = (init_process_platform(), true);

Command sh(const std::string& script, std::vector<std::string> args = {}) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script, "sh"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

// A process that is gone or only waits to be reaped no longer runs.
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] != 'Z';
}

bool wait_until_gone(pid_t pid) {
  for (int i = 0; i < 12000; ++i) {
    if (!process_running(pid)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

std::string message_of(const Result<std::string>& r) { return r ? "<ok>" : r.error().message; }

// ---------------------------------------------------------------------------
// run_with_timeout

TEST(RunWithTimeoutTest, CapAndExitCodeDecideInOrder) {
  const std::string hundred(100, 'x');
  struct Case {
    std::string script;
    std::string expect;  // output, or the error message
    bool ok;
  };
  const Case cases[] = {
      {"printf %s \"$1\"", hundred, true},
      {"printf %s \"$1\"y", "媒体处理响应超出上限", false},
      {"printf %s \"$1\"y; exit 1", "媒体处理组件未能完成任务", false},
      {"printf %s \"$1\"; exit 3", "媒体处理组件未能完成任务", false},
      {"exit 0", "", true},
      {"kill -9 $$", "媒体处理组件未能完成任务", false},
      // Far over the cap: the reader keeps draining, so the child finishes
      // its writes and exits 0, and the cap is what fails it.
      {"head -c 10485760 /dev/zero", "媒体处理响应超出上限", false},
  };
  for (const auto& c : cases) {
    auto out = run_with_timeout(sh(c.script, {hundred}), seconds(60), 100);
    ASSERT_EQ(out.ok(), c.ok) << c.script << ": " << message_of(out);
    EXPECT_EQ(c.ok ? *out : out.error().message, c.expect) << c.script;
  }
}

TEST(RunWithTimeoutTest, ChildPastTheLimitIsKilledWithItsGroup) {
  TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  // The grandchild also holds standard output, so only the group kill can
  // end the read.
  auto out = run_with_timeout(sh("sleep 60 & echo $! > \"$1\"; wait", {pid_file.string()}), milliseconds(800), 100);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "媒体处理超时");
  const pid_t grandchild = std::stoi(test::read_file(pid_file));
  EXPECT_TRUE(wait_until_gone(grandchild));
}

TEST(RunWithTimeoutTest, DescendantHoldingOutputAfterExitCountsAgainstDeadline) {
  TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  auto out = run_with_timeout(sh("sleep 60 & echo $! > \"$1\"; exit 0", {pid_file.string()}), milliseconds(800), 100);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "媒体处理超时");
  EXPECT_TRUE(wait_until_gone(std::stoi(test::read_file(pid_file))));
}

TEST(RunWithTimeoutTest, StandardErrorFloodDoesNotHang) {
  auto out = run_with_timeout(sh("head -c 10485760 /dev/zero >&2; printf ok"), seconds(60), 100);
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(*out, "ok");
}

TEST(RunWithTimeoutTest, StartFailureIsTheSystemError) {
  Command missing;
  missing.program = "/nonexistent/tovi-no-such-program";
  auto out = run_with_timeout(missing, seconds(5), 100);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, kSystemErrorMessage);
  EXPECT_EQ(out.error().causes, std::vector<std::string>{std::strerror(ENOENT)});

  missing.program = "tovi-no-such-program-on-path";
  EXPECT_FALSE(run_with_timeout(missing, seconds(5), 100));
}

TEST(RunWithTimeoutTest, StandardInputIsEmptyUnlessFed) {
  Command cat;
  cat.program = "cat";
  auto empty = run_with_timeout(cat, seconds(30), 100);
  ASSERT_TRUE(empty) << message_of(empty);
  EXPECT_EQ(*empty, "");

  std::string big(3 << 20, 'q');
  big += "end";
  cat.stdin_bytes = big;
  auto echoed = run_with_timeout(cat, seconds(60), big.size());
  ASSERT_TRUE(echoed) << message_of(echoed);
  EXPECT_EQ(*echoed, big);

  // A child that never reads its input must neither block nor kill us.
  Command ignore = sh("printf done");
  ignore.stdin_bytes = big;
  auto ignored = run_with_timeout(ignore, seconds(60), 100);
  ASSERT_TRUE(ignored) << message_of(ignored);
  EXPECT_EQ(*ignored, "done");

  TempDir dir;
  test::write_file(dir / "input.bin", "from a file");
  Command from_file;
  from_file.program = "cat";
  from_file.stdin_file = dir / "input.bin";
  auto read_back = run_with_timeout(from_file, seconds(30), 100);
  ASSERT_TRUE(read_back) << message_of(read_back);
  EXPECT_EQ(*read_back, "from a file");

  from_file.stdin_file = dir / "missing.bin";
  auto not_started = run_with_timeout(from_file, seconds(30), 100);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().joined(), std::string(kSystemErrorMessage) + ": " + std::strerror(ENOENT));
}

TEST(RunWithTimeoutTest, WorkingFolderAndEnvironment) {
  TempDir dir;
  Command c = sh("pwd; printf '%s|%s' \"$TOVI_PLATFORM_PROBE\" \"$HOME\"");
  c.working_dir = dir.path();
  c.env = {{"TOVI_PLATFORM_PROBE", "v1"}, {"HOME", "/tovi-home"}};
  auto out = run_with_timeout(c, seconds(30), 4096);
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(*out, fs::canonical(dir.path()).string() + "\nv1|/tovi-home");
}

TEST(RunWithTimeoutTest, ChildGetsDefaultSigpipeAndNoStrayDescriptors) {
  // A descriptor of ours without close-on-exec, at a number no child would reuse.
  const int stray = dup2(STDOUT_FILENO, 200);
  ASSERT_EQ(stray, 200);
  Command c = sh("grep SigIgn /proc/self/status; ls /proc/self/fd");
  auto out = run_with_timeout(c, seconds(30), 65536);
  close(stray);
  ASSERT_TRUE(out) << message_of(out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*out, m, std::regex("SigIgn:\\s*([0-9a-f]+)")));
  const unsigned long long ignored = std::stoull(m[1].str(), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << *out;
  EXPECT_EQ(out->find("\n200\n"), std::string::npos) << *out;
}

TEST(RunChildTest, CapturedStandardErrorIsBoundedAndDrained) {
  Command c = sh("head -c 10485760 /dev/zero | tr '\\0' e >&2; printf hello; exit 3");
  c.capture_stderr = true;
  auto run = run_child(c, seconds(60), 100);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 3);
  ASSERT_TRUE(run->out && *run->out);
  EXPECT_EQ(**run->out, "hello");
  ASSERT_TRUE(run->err && *run->err);
  EXPECT_EQ((*run->err)->size(), kStderrKeepBytes + 1);
  EXPECT_EQ(**run->err, std::string(kStderrKeepBytes + 1, 'e'));
}

TEST(RunChildTest, StandardErrorIsNotCapturedByDefault) {
  auto run = run_child(sh("printf oops >&2; exit 2"), seconds(30), 100);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 2);
  EXPECT_FALSE(run->err.has_value());
}

TEST(RunChildTest, SignalEndIsReported) {
  auto run = run_child(sh("kill -TERM $$"), seconds(30), 100);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, -1);
  EXPECT_EQ(run->term_signal, SIGTERM);
  EXPECT_FALSE(run->timed_out);
}

// ---------------------------------------------------------------------------
// The capped readers on their own

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
};

TEST(PipeReaderTest, KeepsCapPlusOneAndDrainsTheRest) {
  struct Case {
    size_t written;
    size_t cap;
    size_t kept;
  };
  const Case cases[] = {{0, 100, 0}, {100, 100, 100}, {101, 100, 101}, {10 << 20, 10, 11}, {50, 0, 1}};
  for (const auto& c : cases) {
    Pipe p;
    // The writer finishes only because the reader goes on reading past the cap.
    std::thread writer([&] {
      const std::string bytes(c.written, 'w');
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(p.w, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(p.w);
    });
    auto got = read_pipe_capped(p.r, c.cap);
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.kept) << c.written << "/" << c.cap;
    EXPECT_EQ(fcntl(p.r, F_GETFD), -1) << "the reader closes its descriptor";
  }
}

TEST(PipeReaderTest, StandardErrorCapKeeps65537Bytes) {
  Pipe p;
  std::thread writer([&] {
    const std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 10; ++i)
      if (write(p.w, chunk.data(), chunk.size()) <= 0) break;
    close(p.w);
  });
  auto got = read_pipe_capped(p.r, kStderrKeepBytes);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 65537u);
}

TEST(PipeReaderTest, TailModeKeepsTheLastBytes) {
  struct Case {
    size_t written;
    size_t cap;
  };
  const Case cases[] = {{0, 100}, {100, 100}, {101, 100}, {102, 100}, {3 << 20, kStderrKeepBytes}};
  for (const auto& c : cases) {
    Pipe p;
    // Every byte tells its position, so the kept bytes show which were kept.
    std::string bytes(c.written, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    std::thread writer([&] {
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(p.w, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(p.w);
    });
    auto got = read_pipe_capped(p.r, c.cap, -1, true);
    writer.join();
    ASSERT_TRUE(got);
    const size_t keep = std::min(c.written, c.cap + 1);
    EXPECT_EQ(*got, bytes.substr(c.written - keep)) << c.written << "/" << c.cap;
  }
}

TEST(PipeReaderTest, CancelStopsAReaderWhoseWriterNeverCloses) {
  Pipe p;
  ASSERT_EQ(write(p.w, "abc", 3), 3);
  const int cancel = eventfd(0, EFD_CLOEXEC);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    const uint64_t one = 1;
    EXPECT_EQ(write(cancel, &one, sizeof one), 8);
  });
  auto got = read_pipe_capped(p.r, 100, cancel);
  canceller.join();
  close(p.w);
  close(cancel);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "abc");
}

TEST(PipeReaderTest, ReadErrorIsReturned) {
  // A descriptor that is not open for reading makes read() fail.
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto got = read_pipe_capped(fd, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().joined(), std::string(kSystemErrorMessage) + ": " + std::strerror(EBADF));
}

// ---------------------------------------------------------------------------
// The stop request: a background job can end its child at once when a
// user operation needs the file the child reads.

TEST(RunChildStopTest, AStopRequestKillsTheChildAndSaysSo) {
  int polls = 0;
  Command command;
  command.program = "sh";
  command.args = {"-c", "sleep 60 & wait"};
  command.stop = [&] { return ++polls >= 3; };
  auto run = run_child(command, std::chrono::seconds(120), 0);
  ASSERT_TRUE(run.ok()) << run.error().joined();
  EXPECT_TRUE(run->stopped);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->term_signal, SIGKILL);
  EXPECT_EQ(polls, 3);
}

TEST(RunChildStopTest, AChildThatEndsFirstIsNotStopped) {
  Command command;
  command.program = "true";
  command.stop = [] { return false; };
  auto run = run_child(command, std::chrono::seconds(120), 0);
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(run->stopped);
  EXPECT_EQ(run->exit_code, 0);
}

// ---------------------------------------------------------------------------
// The waiter of a worker child

TEST(ChildWaiter, ReapsTheChildAndClosesItsPipes) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    usleep(100000);
    _exit(3);
  }
  std::thread waiter(child_waiter_thread, WorkerChild{pid, {out[0], out[1]}});
  waiter.join();
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1) << "the child was already reaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(fcntl(out[0], F_GETFD), -1) << "its pipe ends are closed";
  EXPECT_EQ(fcntl(out[1], F_GETFD), -1);
}

TEST(SpawnChildTest, LeavesTheChildRunningWithItsInputAndOutputPiped) {
  Command c;
  c.program = "sh";
  c.args = {"-c", "read line; echo \"got $line\"; ls /proc/self/fd"};
  c.inherit_stderr = true;
  auto child = spawn_child(c);
  ASSERT_TRUE(child) << child.error().joined();
  ASSERT_EQ(write(child->stdin_write, "ping\n", 5), 5);
  close(child->stdin_write);
  std::string out;
  ASSERT_EQ(read_all_capped(child->stdout_read, 4096, out), 0);
  close(child->stdout_read);
  int status = 0;
  ASSERT_EQ(waitpid(child->pid, &status, 0), child->pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Its standard streams and the descriptor ls opened, nothing of ours.
  EXPECT_EQ(out, "got ping\n0\n1\n2\n3\n");
}

TEST(SpawnChildTest, AMissingProgramFailsToStart) {
  Command c;
  c.program = "/nonexistent/tovi-core";
  EXPECT_FALSE(spawn_child(c));
}

// The encoder's start: standard input a pipe we stream into, standard
// output discarded, standard error a log we created exclusively and hold,
// and no memory bound.
TEST(SpawnChildTest, StandardErrorCanBeALogWeHoldAndTheBoundCanBeLifted) {
  TempDir dir;
  const fs::path log = dir / "child.log";
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(log_fd, 0);
  Command c = sh("wc -c >&2; ulimit -d >&2; ls /proc/self/fd >&2; echo dropped");
  c.stdout_file = "/dev/null";
  c.stderr_fd = log_fd;
  c.address_space_limit = 0;
  auto child = spawn_child(c);
  close(log_fd);
  ASSERT_TRUE(child) << child.error().joined();
  EXPECT_EQ(child->stdout_read, -1);
  ASSERT_EQ(write(child->stdin_write, "12345", 5), 5);
  close(child->stdin_write);
  int status = 0;
  ASSERT_EQ(waitpid(child->pid, &status, 0), child->pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The three streams and the descriptor ls opened; the log's bytes only.
  EXPECT_EQ(test::read_file(log), "5\nunlimited\n0\n1\n2\n3\n");
}

// A descendant's state letter from /proc, or 0 once it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close_paren = text.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= text.size() ? 0 : text[close_paren + 2];
}

TEST(LiveChildTest, AnswersExactReadsAndDroppingEndsItsWholeGroup) {
  Command c;
  c.program = "sh";
  // Starts a descendant in its group, names it, then echoes lines.
  c.args = {"-c", "sleep 600 & echo \"$!\"; while read line; do echo \"$line\"; done"};
  auto started = start_live_child(c);
  ASSERT_TRUE(started) << started.error().joined();
  LiveChild child = std::move(*started);
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  std::string pid_text, one;
  int err = 0;
  for (char ch = 0; ch != '\n';) {
    ASSERT_EQ(read_from_child(child, one, 1, deadline, err), ExactRead::kDone);
    ch = one[0];
    if (ch != '\n') pid_text += ch;
  }
  ASSERT_TRUE(write_to_child(child, "abc\n").ok());
  std::string answer;
  ASSERT_EQ(read_from_child(child, answer, 4, deadline, err), ExactRead::kDone);
  EXPECT_EQ(answer, "abc\n");
  // Nothing more comes: the read ends at its deadline.
  EXPECT_EQ(read_from_child(child, answer, 1, std::chrono::steady_clock::now() + milliseconds(50), err),
            ExactRead::kTimedOut);

  const pid_t shell = child.child.pid, sleeper = std::stoi(pid_text);
  LiveChild moved = std::move(child);
  EXPECT_FALSE(child.running());
  moved = LiveChild();
  EXPECT_FALSE(moved.running());
  EXPECT_EQ(waitpid(shell, nullptr, WNOHANG), -1) << "the child was reaped";
  // The descendant was killed with the group; its new parent reaps it.
  for (int i = 0; i < 12000 && process_state(sleeper) != 0 && process_state(sleeper) != 'Z'; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  const char left = process_state(sleeper);
  EXPECT_TRUE(left == 0 || left == 'Z') << left;
}

TEST(LiveChildTest, AnEndedChildGivesBrokenPipeAndAnEarlyEnd) {
  Command c;
  c.program = "sh";
  c.args = {"-c", "printf ab"};
  auto child = start_live_child(c);
  ASSERT_TRUE(child) << child.error().joined();
  std::string out;
  int err = 0;
  EXPECT_EQ(read_from_child(*child, out, 3, std::chrono::steady_clock::now() + seconds(30), err), ExactRead::kEnded);
  EXPECT_EQ(out, "ab");
  // Large enough to outlast the pipe buffer of a reader that has gone.
  const auto written = write_to_child(*child, std::string(1 << 20, 'x'));
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().joined().find(std::strerror(EPIPE)), std::string::npos) << written.error().joined();
  child->stop();
  EXPECT_FALSE(write_to_child(*child, "x").ok());
}

TEST(LiveChildTest, OtherChildrenInheritNoneOfItsPipes) {
  Command live;
  live.program = "sh";
  live.args = {"-c", "read line"};
  auto child = start_live_child(live);
  ASSERT_TRUE(child) << child.error().joined();
  Command listing;
  listing.program = "sh";
  listing.args = {"-c", "ls /proc/self/fd"};
  auto ran = run_child(listing, seconds(30), 4096);
  ASSERT_TRUE(ran && ran->out && *ran->out);
  EXPECT_EQ(**ran->out, "0\n1\n2\n3\n");
}

// ---------------------------------------------------------------------------
// memory bound

TEST(RunChildTest, AChildMappingPastItsMemoryBoundFails) {
  Command c;
  c.program = "python3";
  c.args = {"-c", "bytearray(3 << 30)"};
  EXPECT_EQ(c.address_space_limit, kChildAddressSpaceBytes);
  auto ran = run_child(c, seconds(60), 4096);
  ASSERT_TRUE(ran.ok());
  EXPECT_FALSE(ran->timed_out);
  EXPECT_NE(ran->exit_code, 0);
  // The bound is the child's own: the limit read back inside it.
  c.args = {"-c", "import resource; print(resource.getrlimit(resource.RLIMIT_DATA)[0])"};
  auto limit = run_with_timeout(c, seconds(60), 4096);
  ASSERT_TRUE(limit.ok()) << message_of(limit);
  EXPECT_EQ(*limit, std::to_string(kChildAddressSpaceBytes) + "\n");
  // Address space only reserved, as malloc arenas and thread stacks are
  // before use, is not memory taken: a child reserving more than the bound
  // runs on (an ffmpeg with a thread per core did not, on a busy machine).
  c.args = {"-c",
            "import mmap; m = mmap.mmap(-1, 3 << 30, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, prot=0); "
            "print('reserved')"};
  auto reserved = run_with_timeout(c, seconds(60), 4096);
  ASSERT_TRUE(reserved.ok()) << message_of(reserved);
  EXPECT_EQ(*reserved, "reserved\n");
}

// Debian's FFmpeg loads OpenBLAS, whose thread per core each maps a
// 128 MiB buffer: on a 15-core machine that passed the bound before ffmpeg
// decoded a pixel. Every child gets one such thread unless told otherwise,
// on both start roads, and a PNG decodes under the bound whatever the core
// count.
TEST(RunChildTest, ChildrenGetOneOpenBlasThreadAndFfmpegDecodesUnderTheBound) {
  test::ScopedEnv many("OPENBLAS_NUM_THREADS", "64");
  for (const bool dying : {false, true}) {
    Command c = sh("printf '%s' \"$OPENBLAS_NUM_THREADS\"");
    c.die_with_parent = dying;
    auto one = run_with_timeout(c, seconds(30), 4096);
    ASSERT_TRUE(one.ok()) << message_of(one);
    EXPECT_EQ(*one, "1") << dying;
    c.env = {{"OPENBLAS_NUM_THREADS", "3"}};
    auto asked = run_with_timeout(c, seconds(30), 4096);
    ASSERT_TRUE(asked.ok()) << message_of(asked);
    EXPECT_EQ(*asked, "3") << dying;
  }
  TempDir dir;
  Command make;
  make.program = "ffmpeg";
  make.args = {
      "-v", "error", "-f", "lavfi", "-i", "color=c=0x3366cc:s=64x48", "-frames:v", "1", (dir / "blue.png").string()};
  auto made = run_child(make, seconds(120), 4096);
  ASSERT_TRUE(made.ok() && made->exit_code == 0);
  Command read;
  read.program = "ffmpeg";
  read.args = {"-v",       "error", "-i", (dir / "blue.png").string(), "-vf", "scale=1:1", "-f", "rawvideo",
               "-pix_fmt", "rgb24", "-"};
  auto pixel = run_with_timeout(read, seconds(120), 4096);
  ASSERT_TRUE(pixel.ok()) << message_of(pixel);
  ASSERT_EQ(pixel->size(), 3u);
  EXPECT_NEAR(static_cast<uint8_t>((*pixel)[2]), 0xcc, 8);
}

// posix_spawn, and fork for a child that must die with its starter: the
// child sees the same streams, folder, environment, signals, descriptors,
// group and memory bound either way.
TEST(RunChildTest, BothStartRoadsGiveTheChildTheSameWorld) {
  for (const bool dying : {false, true}) {
    TempDir dir;
    const int stray = dup2(STDOUT_FILENO, 200);
    ASSERT_EQ(stray, 200);
    Command c =
        sh("cat; pwd; printf '%s\\n' \"$TOVI_PLATFORM_PROBE\"; grep SigIgn /proc/self/status >&2;"
           "ls /proc/self/fd >&2; ulimit -d >&2; exit 5");
    c.stdin_bytes = "fed\n";
    c.working_dir = dir.path();
    c.env = {{"TOVI_PLATFORM_PROBE", "v1"}};
    c.stdout_file = dir / "out.log";
    c.stderr_file = dir / "err.log";
    c.die_with_parent = dying;
    auto run = run_child(c, seconds(30), 100);
    close(stray);
    ASSERT_TRUE(run) << dying << " " << run.error().joined();
    EXPECT_EQ(run->exit_code, 5) << dying;
    EXPECT_FALSE(run->out.has_value()) << dying;
    EXPECT_FALSE(run->err.has_value()) << dying;
    EXPECT_EQ(test::read_file(dir / "out.log"), "fed\n" + fs::canonical(dir.path()).string() + "\nv1\n") << dying;
    const std::string err = test::read_file(dir / "err.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("SigIgn:\\s*([0-9a-f]+)"))) << err;
    EXPECT_EQ(std::stoull(m[1].str(), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << dying << err;
    EXPECT_EQ(err.find("\n200\n"), std::string::npos) << dying << err;
    EXPECT_NE(err.find("\n" + std::to_string(kChildAddressSpaceBytes / 1024) + "\n"), std::string::npos)
        << dying << err;

    // A log file is emptied before the child writes.
    c = sh("printf new");
    c.stdout_file = dir / "out.log";
    c.die_with_parent = dying;
    ASSERT_TRUE(run_child(c, seconds(30), 100));
    EXPECT_EQ(test::read_file(dir / "out.log"), "new") << dying;

    Command missing;
    missing.program = "/nonexistent/tovi-no-such-program";
    missing.die_with_parent = dying;
    auto refused = run_child(missing, seconds(5), 100);
    ASSERT_FALSE(refused) << dying;
    EXPECT_EQ(refused.error().causes, std::vector<std::string>{std::strerror(ENOENT)}) << dying;
    missing.program = "tovi-no-such-program-on-path";
    EXPECT_FALSE(run_child(missing, seconds(5), 100)) << dying;

    // The deadline ends the child's whole group.
    const fs::path pid_file = dir / "grandchild.pid";
    Command group = sh("sleep 60 & echo $! > \"$1\"; wait", {pid_file.string()});
    group.die_with_parent = dying;
    auto timed = run_child(group, milliseconds(800), 100);
    ASSERT_TRUE(timed) << dying;
    EXPECT_TRUE(timed->timed_out) << dying;
    EXPECT_TRUE(wait_until_gone(std::stoi(test::read_file(pid_file)))) << dying;
  }
}

// The children of a parent killed outright: every one it started by the
// runner ends with it, whichever road started it and although the thread
// that started it had ended long before; only the viewer that asked to
// outlive it runs on.
TEST(DieWithParentTest, EveryChildOfAKilledParentEndsButTheViewerThatAskedNotTo) {
  TempDir dir;
  const fs::path pids = dir / "pids";
  Command command;
  command.program = TOVI_TEST_SPAWN_PARENT;
  command.args = {pids.string()};
  auto parent = start_live_child(command);
  ASSERT_TRUE(parent) << parent.error().joined();
  std::string ready;
  int err = 0;
  ASSERT_EQ(read_from_child(*parent, ready, 6, std::chrono::steady_clock::now() + std::chrono::minutes(2), err),
            ExactRead::kDone);
  EXPECT_EQ(ready, "ready\n");

  const std::vector<std::string> roads{"live", "spawned", "worker", "viewer", "run"};
  std::map<std::string, pid_t> children;
  for (int i = 0; i < 12000 && children.size() < roads.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(10));
    children.clear();
    std::istringstream lines(test::read_file(pids));
    std::string road;
    for (pid_t pid = 0; lines >> road >> pid;) children[road] = pid;
  }
  ASSERT_EQ(children.size(), roads.size()) << test::read_file(pids);
  // The threads that started them have ended, and they still run.
  for (const auto& road : roads) EXPECT_TRUE(process_running(children[road])) << road;

  ASSERT_EQ(::kill(parent->child.pid, SIGKILL), 0);
  parent->stop();
  for (const auto& road : roads) {
    if (road == "viewer") continue;
    EXPECT_TRUE(wait_until_gone(children[road])) << road;
  }
  EXPECT_TRUE(process_running(children["viewer"]));
  ::kill(children["viewer"], SIGKILL);
  EXPECT_TRUE(wait_until_gone(children["viewer"]));
}

}  // namespace
}  // namespace tovi
