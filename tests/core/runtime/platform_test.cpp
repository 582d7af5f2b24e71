/*
 * Exercises process launching and its pipe readers, system queries, external opening and the
 * credential store, largely with real children, pipes and temporary folders. Commands go through
 * run_with_timeout, which gives one output or one error, or through run_child, which reports exit
 * code, signal, timeout and the streams separately. The credential tests use the same store
 * functions over a map, over a real keyring when the session flag is set, and against an
 * unreachable bus when it is not. Environment and current folder are process-wide: ScopedEnv
 * restores the former, and tests that change folder finish at "/".
 */
#include "core/runtime/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "core/runtime/platform_texts.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::TempDir;

// Like main(): a child closing a pipe must not kill the test program.
[[maybe_unused]] const bool kProcessReady = (init_process_platform(), true);

// Sets an environment variable for one test and puts the old value back.
struct ScopedEnv {
  std::string name;
  // Empty means the variable was not set at all, which differs from being set to "". The
  // destructor needs this to choose between setenv and unsetenv.
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    // The value is copied before the change, because the pointer from getenv may not survive a
    // later setenv or unsetenv.
    if (const char* v = std::getenv(name.c_str())) old = v;
    // A null value removes the variable for the scope, while "" sets it to an empty string.
    // UserHomeDir relies on both.
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// With `sh -c`, the first argument after the script becomes $0. The extra "sh" fills that place,
// so `args` start at $1. They travel as separate arguments and need no quoting inside the script.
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
  // The file disappears once the process is reaped, so failing to read a line counts as gone.
  if (!std::getline(stat, line)) return false;
  // The line looks like "42 (sleep) Z 1": the state letter stands two characters after the closing
  // parenthesis, here at index 11 with the parenthesis at 9. The search runs from the end because
  // a program name may itself contain ")" or spaces.
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] != 'Z';
}

bool wait_until_gone(pid_t pid) {
  // Polls for about five seconds, 500 times 10 ms. The processes watched are grandchildren, so
  // waitpid cannot be used on them, and a killed process may take a moment to vanish.
  for (int i = 0; i < 500; ++i) {
    if (!process_running(pid)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Lets assertions stream a result of either kind, since error() is only asked for when there is an
// error.
std::string message_of(const Result<std::string>& r) { return r ? "<ok>" : r.error().message; }

// ---------------------------------------------------------------------------

TEST(PlatformTest, HexLower) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x00\xAB\x10", 3), "00ab10"},
      {"", ""},
      {"\xFF\x01", "ff01"},
      {"Az", "417a"},
  };
  // Inputs cover a leading NUL, which needs the explicit length above, and bytes over 0x7F, which
  // must give two digits each: 0xAB becomes "ab", with no sign extension.
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(hex_lower(bytes), hex);
}

TEST(PlatformTest, NowMsIsWallClock) {
  const int64_t before = std::chrono::duration_cast<milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t now = now_ms();
  EXPECT_GE(now, before);
  // A clock counting seconds would give a value about a thousand times smaller and fail here.
  EXPECT_GT(now, 1'600'000'000'000);
}

TEST(PlatformTest, RandomBytesFillsEverySize) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{32}, size_t{1000}, size_t{1} << 20}) {
    std::string a(size, '\0'), b(size, '\0');
    ASSERT_TRUE(random_bytes(a.data(), a.size()));
    ASSERT_TRUE(random_bytes(b.data(), b.size()));
    // Short buffers may match by chance: two single random bytes agree once in 256 tries, and two
    // empty ones always do. From 32 bytes on a match is practically impossible.
    if (size >= 32) {
      EXPECT_NE(a, b) << size;
    }
    if (size >= 1000) {
      EXPECT_NE(a, std::string(size, '\0')) << size;
    }
  }
}

TEST(PlatformTest, RandomBytesRefusesMoreThan32BitLength) {
  unsigned char one;
  // Only one byte stands behind the pointer, so the length must be refused before anything is
  // written.
  auto refused = random_bytes(&one, size_t{1} << 32);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "系统随机数生成失败 (0x00000016)");
}

// ---------------------------------------------------------------------------
// run_with_timeout

TEST(RunWithTimeoutTest, CapAndExitCodeDecideInOrder) {
  // With a cap of 100 this is exactly the largest output allowed; the scripts that append "y"
  // produce 101 bytes.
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
  // The exit status is judged before the cap. 101 bytes with exit 0 give the over-limit message,
  // but the same 101 bytes with exit 1 give the failed-task message.
  for (const auto& c : cases) {
    auto out = run_with_timeout(sh(c.script, {hundred}), seconds(60), 100);
    // Has to be an ASSERT, since the next line reads either the value or the error according to
    // c.ok.
    ASSERT_EQ(out.ok(), c.ok) << c.script << ": " << message_of(out);
    EXPECT_EQ(c.ok ? *out : out.error().message, c.expect) << c.script;
  }
}

// `wait` keeps the shell alive past the 800 ms, so the direct child itself is still running at the
// deadline. Its background sleep records a pid to check afterwards.
TEST(RunWithTimeoutTest, ChildPastTheLimitIsKilledWithItsGroup) {
  TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  // The grandchild also holds standard output, so only the group kill can
  // end the read.
  auto out = run_with_timeout(sh("sleep 60 & echo $! > \"$1\"; wait", {pid_file.string()}), milliseconds(800), 100);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "媒体处理超时");
  // stoi stops at the newline that echo wrote after the number.
  const pid_t grandchild = std::stoi(test::read_file(pid_file));
  EXPECT_TRUE(wait_until_gone(grandchild));
}

// Here the shell exits 0 at once, but the sleep has inherited standard output, so end of file does
// not come. The call must still end at the deadline, report a timeout in spite of the exit code,
// and kill the sleep although the group's first process has gone.
TEST(RunWithTimeoutTest, DescendantHoldingOutputAfterExitCountsAgainstDeadline) {
  TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  auto out = run_with_timeout(sh("sleep 60 & echo $! > \"$1\"; exit 0", {pid_file.string()}), milliseconds(800),
                              100);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "媒体处理超时");
  EXPECT_TRUE(wait_until_gone(std::stoi(test::read_file(pid_file))));
}

TEST(RunWithTimeoutTest, StandardErrorFloodDoesNotHang) {
  // Ten MiB is far more than a pipe holds. If standard error were a pipe that nobody read, head
  // would block and printf would never run. The flood also must not count against the cap of 100
  // for standard output.
  auto out = run_with_timeout(sh("head -c 10485760 /dev/zero >&2; printf ok"), seconds(60), 100);
  ASSERT_TRUE(out) << message_of(out);
  EXPECT_EQ(*out, "ok");
}

TEST(RunWithTimeoutTest, StartFailureIsTheSystemError) {
  Command missing;
  missing.program = "/nonexistent/tovi-no-such-program";
  auto out = run_with_timeout(missing, seconds(5), 100);
  ASSERT_FALSE(out);
  // A program that cannot be started is reported with the system's own text, unlike one that
  // starts and exits with a failure, which gets the failed-task message.
  EXPECT_EQ(out.error().message, std::strerror(ENOENT));

  // A name without a slash takes the search path route, so this is a second way for a start to
  // fail.
  missing.program = "tovi-no-such-program-on-path";
  EXPECT_FALSE(run_with_timeout(missing, seconds(5), 100));
}

TEST(RunWithTimeoutTest, StandardInputIsEmptyUnlessFed) {
  Command cat;
  cat.program = "cat";
  // cat ends only at end of file. Had it inherited our standard input, it could wait there until
  // the time limit.
  auto empty = run_with_timeout(cat, seconds(30), 100);
  ASSERT_TRUE(empty) << message_of(empty);
  EXPECT_EQ(*empty, "");

  // 3 MiB plus 3 bytes is 3145731, more than the pipes can hold. cat writes while it reads, so
  // input must be fed while output is drained; sending all the input first would leave both sides
  // blocked. The "end" tail would expose a cut.
  std::string big(3 << 20, 'q');
  big += "end";
  cat.stdin_bytes = big;
  // The cap equals the expected size, so one byte more would fail the call.
  auto echoed = run_with_timeout(cat, seconds(60), big.size());
  ASSERT_TRUE(echoed) << message_of(echoed);
  EXPECT_EQ(*echoed, big);

  // A child that never reads its input must neither block nor kill us.
  Command ignore = sh("printf done");
  // The shell exits with its input unread, so writing to it breaks the pipe. That must not turn
  // into a failure, as the output is complete.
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

  // An input file that cannot be opened stops the launch, with the same kind of system error as a
  // missing program.
  from_file.stdin_file = dir / "missing.bin";
  auto not_started = run_with_timeout(from_file, seconds(30), 100);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().message, std::strerror(ENOENT));
}

TEST(RunWithTimeoutTest, WorkingFolderAndEnvironment) {
  TempDir dir;
  Command c = sh("pwd; printf '%s|%s' \"$TOVI_PLATFORM_PROBE\" \"$HOME\"");
  c.working_dir = dir.path();
  // One variable is new and one replaces an inherited value, so both ways of applying an entry are
  // covered.
  c.env = {{"TOVI_PLATFORM_PROBE", "v1"}, {"HOME", "/tovi-home"}};
  auto out = run_with_timeout(c, seconds(30), 4096);
  ASSERT_TRUE(out) << message_of(out);
  // The temporary path may contain links, so the expected folder is resolved before comparing.
  EXPECT_EQ(*out, fs::canonical(dir.path()).string() + "\nv1|/tovi-home");
}

TEST(RunWithTimeoutTest, ChildGetsDefaultSigpipeAndNoStrayDescriptors) {
  // A descriptor of ours without close-on-exec, at a number no child would reuse.
  const int stray = dup2(STDOUT_FILENO, 200);
  ASSERT_EQ(stray, 200);
  // Ignored signals stay ignored across exec, unlike handlers, so the launcher has to reset
  // SIGPIPE itself. grep reads its own status and thereby shows what the shell passed on.
  Command c = sh("grep SigIgn /proc/self/status; ls /proc/self/fd");
  auto out = run_with_timeout(c, seconds(30), 65536);
  // Closed before the assertions, because a failing ASSERT returns early and would leave
  // descriptor 200 open for later tests.
  close(stray);
  ASSERT_TRUE(out) << message_of(out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*out, m, std::regex("SigIgn:\\s*([0-9a-f]+)")));
  const unsigned long long ignored = std::stoull(m[1].str(), nullptr, 16);
  // In the mask, signal n is bit n-1. SIGPIPE is 13 on Linux, so the bit tested is 0x1000.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << *out;
  // ls writes one name per line into a pipe; the newlines on both sides make this match the whole
  // entry 200 and not a longer number.
  EXPECT_EQ(out->find("\n200\n"), std::string::npos) << *out;
}

TEST(RunChildTest, CapturedStandardErrorIsBoundedAndDrained) {
  // The zeros are turned into "e" so that the kept text can be compared byte for byte. The shell
  // reaches printf and exit 3 only if the rest of the flood is drained.
  Command c = sh("head -c 10485760 /dev/zero | tr '\\0' e >&2; printf hello; exit 3");
  c.capture_stderr = true;
  auto run = run_child(c, seconds(60), 100);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 3);
  // The two tests ask different things: whether there is a result for the stream, and whether
  // reading it worked.
  ASSERT_TRUE(run->out && *run->out);
  EXPECT_EQ(**run->out, "hello");
  ASSERT_TRUE(run->err && *run->err);
  // One byte beyond the limit is kept, which is enough to tell an overlong stream from one that
  // just fits.
  EXPECT_EQ((*run->err)->size(), kStderrKeepBytes + 1);
  EXPECT_EQ(**run->err, std::string(kStderrKeepBytes + 1, 'e'));
}

TEST(RunChildTest, StandardErrorIsNotCapturedByDefault) {
  auto run = run_child(sh("printf oops >&2; exit 2"), seconds(30), 100);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 2);
  // An empty optional means not captured, as distinct from a captured stream with no text.
  EXPECT_FALSE(run->err.has_value());
}

TEST(RunChildTest, SignalEndIsReported) {
  auto run = run_child(sh("kill -TERM $$"), seconds(30), 100);
  ASSERT_TRUE(run);
  // A child ended by a signal has no exit code, so -1 stands in and term_signal carries the
  // reason. timed_out stays false because the signal was not ours.
  EXPECT_EQ(run->exit_code, -1);
  EXPECT_EQ(run->term_signal, SIGTERM);
  EXPECT_FALSE(run->timed_out);
}

// ---------------------------------------------------------------------------
// The capped readers on their own

struct Pipe {
  int r = -1, w = -1;
  // There is no destructor on purpose of ownership: the reader under test closes `r`, and the test
  // or its writer thread closes `w`.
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
  // What is kept is the smaller of `written` and `cap` + 1: 100 bytes at cap 100 keep 100, 101
  // keep 101, 10 MiB at cap 10 keep 11, and 50 at cap 0 keep 1. The extra byte separates a full
  // buffer from an overflow.
  const Case cases[] = {{0, 100, 0}, {100, 100, 100}, {101, 100, 101}, {10 << 20, 10, 11}, {50, 0, 1}};
  for (const auto& c : cases) {
    Pipe p;
    // The writer finishes only because the reader goes on reading past the cap.
    std::thread writer([&] {
      const std::string bytes(c.written, 'w');
      size_t done = 0;
      while (done < bytes.size()) {
        // A write may take only part of the bytes, so the loop advances by the count returned.
        const ssize_t n = write(p.w, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // Closing the write end is what gives the reader its end of file; without it the call below
      // would not return.
      close(p.w);
    });
    // Despite its name the function is called directly here, on the test's own thread, and returns
    // the bytes as its result.
    auto got = media_stdout_reader_thread(p.r, c.cap);
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.kept) << c.written << "/" << c.cap;
    EXPECT_EQ(fcntl(p.r, F_GETFD), -1) << "the reader closes its descriptor";
  }
}

TEST(PipeReaderTest, StderrReaderKeeps65537Bytes) {
  Pipe p;
  std::thread writer([&] {
    // Ten chunks of 1 MiB, so the writer can finish only if the reader goes on long after it has
    // stopped keeping bytes.
    const std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 10; ++i)
      if (write(p.w, chunk.data(), chunk.size()) <= 0) break;
    close(p.w);
  });
  auto got = stderr_reader_thread(p.r);
  writer.join();
  ASSERT_TRUE(got);
  // 65536 plus the one byte that marks an overflow.
  EXPECT_EQ(got->size(), 65537u);
}

TEST(PipeReaderTest, CancelStopsAReaderWhoseWriterNeverCloses) {
  Pipe p;
  // The write end stays open until after the read, so end of file cannot stop the reader; only the
  // cancel descriptor can.
  ASSERT_EQ(write(p.w, "abc", 3), 3);
  const int cancel = eventfd(0, EFD_CLOEXEC);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    const uint64_t one = 1;
    // An eventfd takes eight-byte writes and becomes readable once its counter is above zero,
    // which wakes a reader polling it.
    EXPECT_EQ(write(cancel, &one, sizeof one), 8);
  });
  auto got = stdout_reader_thread(p.r, 100, cancel);
  canceller.join();
  close(p.w);
  close(cancel);
  ASSERT_TRUE(got);
  // Bytes that arrived before the cancel are still returned, as a success and not as an error.
  EXPECT_EQ(*got, "abc");
}

TEST(PipeReaderTest, ReadErrorIsReturned) {
  // A descriptor that is not open for reading makes read() fail.
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto got = media_stdout_reader_thread(fd, 10);
  ASSERT_FALSE(got);
  // The failure comes back as an error, so callers can tell it from a child that printed nothing.
  EXPECT_EQ(got.error().message, std::strerror(EBADF));
}

// ---------------------------------------------------------------------------
// Tools, home, volumes, desktop

void make_file(const fs::path& path, fs::perms perms) {
  // The content is written before the permissions are set, since a mode without owner write would
  // bar an ordinary user from writing it.
  test::write_file(path, "#!/bin/sh\n");
  fs::permissions(path, perms);
}

TEST(ToolLookupTest, BundledFolderFirstThenPath) {
  TempDir resources, bin;
  const fs::path bundled_dir = resources / "native" / "bin";
  fs::create_directories(bundled_dir);
  make_file(bundled_dir / "ffmpeg", fs::perms::owner_all);
  make_file(bundled_dir / "tovi-noexec", fs::perms::owner_read | fs::perms::owner_write);
  make_file(bin / "tovi-on-path", fs::perms::owner_all);
  make_file(bin / "tovi-plain", fs::perms::owner_read);
  // A folder normally has execute bits as well, so testing those alone would take it for a
  // program.
  fs::create_directories(bin / "tovi-folder");
  fs::create_directories(resources / "rel");
  make_file(resources / "rel" / "tovi-relative", fs::perms::owner_all);

  EXPECT_EQ(native_tool_path(resources.path(), "ffmpeg"), bundled_dir / "ffmpeg");
  // ffprobe is not in the bundled folder, so the bare name is returned and left for the search
  // path.
  EXPECT_EQ(native_tool_path(resources.path(), "ffprobe"), fs::path("ffprobe"));
  // No extension is added or recognised on this system.
  EXPECT_EQ(native_tool_path(resources.path(), "ffmpeg.EXE"), fs::path("ffmpeg.EXE"));
  // Joined to the bundled folder, this name would lead back to the real ffmpeg there. That it
  // comes back unchanged shows that names with a path in them are not looked up in the folder.
  EXPECT_EQ(native_tool_path(resources.path(), "../bin/ffmpeg"), fs::path("../bin/ffmpeg"));

  // Four entries: a relative folder, an empty one, the absolute `bin`, and a folder that does not
  // exist.
  const std::string path_value = "rel::" + bin.path().string() + ":/nonexistent-tovi";
  ScopedEnv path("PATH", path_value.c_str());
  ASSERT_EQ(chdir(resources.path().c_str()), 0);  // "rel" and "" entries point here
  const std::pair<std::string, bool> cases[] = {
      {"ffmpeg", true},          {"tovi-noexec", false},   {"tovi-on-path", true},
      {"tovi-plain", false},     {"tovi-folder", false},   {"tovi-relative", false},
      {"tovi-missing", false},   {"", false},
  };
  // tovi-relative does exist in "rel" under the current folder, yet it must count as unavailable,
  // so relative entries are passed over. ffmpeg is found although it is on no PATH entry, through
  // the bundled folder.
  for (const auto& [name, available] : cases) EXPECT_EQ(tool_available(resources.path(), name), available) << name;
  // The current folder belongs to the whole process, so it is moved out of the temporary one
  // before later tests run.
  ASSERT_EQ(chdir("/"), 0);
}

TEST(ToolLookupTest, NoPathMeansOnlyBundled) {
  TempDir resources;
  ScopedEnv path("PATH", nullptr);
  // sh exists on practically every system, but an unset PATH must not fall back to default
  // folders.
  EXPECT_FALSE(tool_available(resources.path(), "sh"));
}

TEST(PlatformTest, UserHomeDir) {
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, because getpwuid returns static storage that a later call may overwrite.
  const fs::path passwd_home = entry->pw_dir;
  {
    ScopedEnv home("HOME", "/tovi/home");
    EXPECT_EQ(user_home_dir(), fs::path("/tovi/home"));
  }
  {
    // An empty HOME is treated like an unset one and falls back to the password entry.
    ScopedEnv home("HOME", "");
    EXPECT_EQ(user_home_dir(), passwd_home);
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(user_home_dir(), passwd_home);
  }
}

TEST(PlatformTest, TotalPhysicalMemory) {
  auto bytes = total_physical_memory();
  ASSERT_TRUE(bytes.has_value());
  // The bound of 64 MiB also catches a wrong unit: 8 GiB counted in KiB is 8388608, well under
  // 67108864.
  EXPECT_GT(*bytes, uint64_t{64} << 20);
}

TEST(PlatformTest, WindowsBuildNumberIsNone) { EXPECT_FALSE(windows_build_number().has_value()); }

TEST(VolumeTest, NamesAndComparisons) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  const auto name = volume_name(dir.path());
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(std::regex_match(*name, std::regex("dev:[0-9]+:[0-9]+")));

  struct stat st;
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  // The name is rebuilt from the folder's device number, which pins the exact format and not just
  // its shape.
  EXPECT_EQ(*name, "dev:" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));

  // A path that does not exist yet takes its nearest existing ancestor's volume.
  EXPECT_EQ(volume_name(dir / "a" / "not" / "yet" / "there.png"), name);
  EXPECT_TRUE(same_volume(dir / "a", dir / "a" / "b"));
  EXPECT_TRUE(same_volume(dir / "a" / "new.png", dir.path()));
  // /proc is a file system of its own with its own device number, so it differs from the temporary
  // folder's volume.
  EXPECT_FALSE(same_volume("/proc/self", dir.path()));
  EXPECT_FALSE(same_volume("", dir.path()));
  // An empty path has no volume and is not taken for the current folder.
  EXPECT_FALSE(volume_name("").has_value());

  // A relative path is taken from the current folder.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Only "a" exists, so the search for an ancestor has to work on relative paths as well.
  EXPECT_EQ(volume_name("a/missing"), name);
  ASSERT_EQ(chdir("/"), 0);
}

TEST(OpenExternalTest, RefusesNulAndReportsRefusal) {
  // The length of 8 keeps the NUL and the "b" after it. An interface taking C strings would see
  // just "/tmp/a" and open something else, so such a target is an error.
  auto nul = open_external(std::string_view("/tmp/a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "无效的打开目标");

  // Nothing handles a made-up scheme: refused, not an error.
  auto refused = open_external("tovi-no-such-scheme-7f3a:whatever");
  // The outer result says the request could be made; the inner bool says whether something
  // accepted it.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  auto empty = open_external("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

// The launch itself runs in a fresh copy of this test program, because GIO
// reads the XDG folders once per process.
TEST(OpenExternalTest, LaunchesTheHandlerWithoutOurStreams) {
  TempDir dir;
  const fs::path apps = dir / "data" / "applications";
  fs::create_directories(apps);
  fs::create_directories(dir / "config");
  const fs::path handler = dir / "handler.sh";
  // The script records its three streams first, then writes the argument to a temporary name and
  // renames it. Once "opened" exists, both files are therefore complete.
  test::write_file(handler, "#!/bin/sh\n"
                            "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                            "printf '%s' \"$streams\" > \"" + (dir / "streams").string() + "\"\n"
                            "printf %s \"$1\" > \"" + (dir / "opened.tmp").string() + "\"\n"
                            "mv \"" + (dir / "opened.tmp").string() + "\" \"" + (dir / "opened").string() + "\"\n");
  fs::permissions(handler, fs::perms::owner_all);
  // %u is replaced by the URI being opened, which reaches the script as $1. The MimeType line ties
  // the entry to the tovi-test scheme.
  test::write_file(apps / "tovi-test-handler.desktop",
                   "[Desktop Entry]\nType=Application\nName=Tovi test handler\nNoDisplay=true\n"
                   "Exec=" + handler.string() + " %u\nMimeType=x-scheme-handler/tovi-test;\n");
  test::write_file(dir / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/tovi-test=tovi-test-handler.desktop\n");

  // Both *_DIRS variables name a folder that does not exist, so handlers installed on the machine
  // play no part. The probe variable keeps the child test from being skipped.
  auto child = test::run_process({"/proc/self/exe", "--gtest_filter=OpenExternalChild.*"},
                                 {{"TOVI_OPEN_EXTERNAL_PROBE", "1"},
                                  {"XDG_DATA_HOME", (dir / "data").string()},
                                  {"XDG_DATA_DIRS", (dir / "none").string()},
                                  {"XDG_CONFIG_HOME", (dir / "config").string()},
                                  {"XDG_CONFIG_DIRS", (dir / "none").string()}});
  ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  // Exit code 0 is not enough: a skipped test, or a filter that matches nothing, also ends with 0.
  // This line shows that the test really ran.
  ASSERT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  // The launch does not wait for the handler, so the file is awaited for up to about ten seconds,
  // 1000 times 10 ms.
  for (int i = 0; i < 1000 && !fs::exists(dir / "opened"); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(test::read_file(dir / "opened"), "tovi-test:hello/world?x=1");
  EXPECT_EQ(test::read_file(dir / "streams"), "/dev/null\n/dev/null\n/dev/null");
}

TEST(OpenExternalChild, OpensTheTestScheme) {
  // In an ordinary run the scheme has no handler set up, so this test only makes sense with the
  // parent's environment.
  if (!std::getenv("TOVI_OPEN_EXTERNAL_PROBE")) GTEST_SKIP() << "started by LaunchesTheHandlerWithoutOurStreams";
  auto opened = open_external("tovi-test:hello/world?x=1");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened);
}

// ---------------------------------------------------------------------------
// Credentials over an in-memory backend

struct MemoryStore {
  // Open to the tests, so that they can plant values which the store's own write would refuse.
  std::map<std::string, std::string> entries;
  std::optional<std::string> fail;  // every call fails with this text when set
  CredentialBackend backend;

  // The three functions capture `this`, so the object must stay where it was built; a copy's
  // backend would still work on the original's entries.
  MemoryStore() {
    backend.read = [this](const std::string& target) -> Result<std::optional<std::string>> {
      if (fail) return UserError(*fail);
      auto it = entries.find(target);
      // A missing target is a success holding an empty optional; errors are kept for `fail`.
      if (it == entries.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    backend.write = [this](const std::string& target, std::string_view secret) -> Status {
      // Checked before the map is touched, so a failing write leaves the entries as they were.
      if (fail) return UserError(*fail);
      entries[target] = std::string(secret);
      return {};
    };
    backend.remove = [this](const std::string& target) -> Status {
      if (fail) return UserError(*fail);
      // Erasing an absent key does nothing, so removing an unknown target succeeds.
      entries.erase(target);
      return {};
    };
  }
};

class CredentialStoreTest : public ::testing::Test {
 protected:
  // Redirects the store's free functions to this fixture's map for the length of one test.
  void SetUp() override { set_credential_store_for_testing(&store.backend); }
  void TearDown() override { set_credential_store_for_testing(nullptr); }
  MemoryStore store;
};

TEST_F(CredentialStoreTest, SizeLimits) {
  struct Case {
    size_t size;
    bool ok;
  };
  for (const auto& c : {Case{1, true}, Case{2400, true}, Case{2401, false}, Case{0, false}}) {
    // Separate targets such as "tovi/size-2400" and "tovi/size-2401" keep an accepted value from
    // being read back in a refused case.
    const std::string target = "tovi/size-" + std::to_string(c.size);
    auto written = credential_store_write(target, std::string(c.size, 's'));
    ASSERT_EQ(written.ok(), c.ok) << c.size;
    auto read = credential_store_read(target);
    ASSERT_TRUE(read);
    if (c.ok) {
      EXPECT_EQ(**read, std::string(c.size, 's'));
    } else {
      EXPECT_EQ(written.error().message, "凭据大小无效");
      EXPECT_FALSE(read->has_value()) << "nothing is written on refusal";
    }
  }
}

TEST_F(CredentialStoreTest, NeverWrittenTargetReadsNoneAndDeletes) {
  auto read = credential_store_read("tovi/never");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(credential_store_delete("tovi/never"));
}

TEST_F(CredentialStoreTest, ReplaceAndDelete) {
  ASSERT_TRUE(credential_store_write("tovi/a", "first"));
  ASSERT_TRUE(credential_store_write("tovi/a", "第二个"));
  EXPECT_EQ(**credential_store_read("tovi/a"), "第二个");
  ASSERT_TRUE(credential_store_delete("tovi/a"));
  EXPECT_FALSE(credential_store_read("tovi/a")->has_value());
}

TEST_F(CredentialStoreTest, StoredBytesThatAreNoTextOrWrongSize) {
  // Four bytes fit the size limits, so the write takes them though they are not UTF-8; the fault
  // only appears on reading.
  ASSERT_TRUE(credential_store_write("tovi/bin", "ok\xFF\xFE"));
  auto bad_text = credential_store_read("tovi/bin");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message, "系统凭据格式无效");
  EXPECT_EQ(bad_text.error().causes.size(), 1u);

  store.entries["tovi/empty"] = "";
  // One byte over the 2400 that a write accepts, planted directly so that the read's own size
  // check is what fails.
  store.entries["tovi/long"] = std::string(2401, 'l');
  for (const char* target : {"tovi/empty", "tovi/long"}) {
    auto bad = credential_store_read(target);
    ASSERT_FALSE(bad) << target;
    EXPECT_EQ(bad.error().message, kCredentialFormatInvalid);
  }
}

TEST_F(CredentialStoreTest, BackendFailuresCarryTheirCause) {
  // From here each backend call fails, which shows that the store wraps the cause in a message of
  // its own for read, save and delete.
  store.fail = "backend down";
  auto read = credential_store_read("tovi/x");
  auto write = credential_store_write("tovi/x", "s");
  auto remove = credential_store_delete("tovi/x");
  ASSERT_FALSE(read);
  ASSERT_FALSE(write);
  ASSERT_FALSE(remove);
  EXPECT_EQ(read.error().joined(), std::string(kCredentialReadFailed) + ": backend down");
  EXPECT_EQ(write.error().joined(), std::string(kCredentialSaveFailed) + ": backend down");
  EXPECT_EQ(remove.error().joined(), std::string(kCredentialDeleteFailed) + ": backend down");
}

// ---------------------------------------------------------------------------
// Credentials in a real keyring. tests/core/runtime/with_keyring.sh runs
// these inside a private D-Bus session with gnome-keyring and sets
// TOVI_REAL_KEYRING_TEST; without it they never touch the user's keyring.

bool in_private_keyring_session() {
  const char* flag = std::getenv("TOVI_REAL_KEYRING_TEST");
  // Only the exact value "1" counts; unset, empty or "0" all keep the tests away from the real
  // keyring.
  return flag && std::string(flag) == "1";
}

std::string unique_target(const std::string& what) {
  unsigned char nonce[8];
  EXPECT_TRUE(random_bytes(nonce, sizeof nonce));
  // Gives names such as "tovi-test/cycle/" followed by 16 hex digits, which keeps leftovers of a
  // failed run from disturbing the next.
  return "tovi-test/" + what + "/" + hex_lower(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce));
}

TEST(RealKeyringTest, WriteReadReplaceDelete) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  const std::string target = unique_target("cycle");
  auto none = credential_store_read(target);
  ASSERT_TRUE(none) << none.error().joined();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(credential_store_delete(target));

  // The largest size allowed, to show that the real service takes it too and not just the map.
  const std::string full(2400, 'k');
  auto written = credential_store_write(target, full);
  ASSERT_TRUE(written) << written.error().joined();
  auto read = credential_store_read(target);
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ(**read, full);

  ASSERT_TRUE(credential_store_write(target, "令牌-2"));
  EXPECT_EQ(**credential_store_read(target), "令牌-2");

  auto too_big = credential_store_write(target, std::string(2401, 'k'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "凭据大小无效");
  // The earlier token must survive the refused write.
  EXPECT_EQ(**credential_store_read(target), "令牌-2");

  ASSERT_TRUE(credential_store_delete(target));
  EXPECT_FALSE(credential_store_read(target)->has_value());
  EXPECT_TRUE(credential_store_delete(target));
}

TEST(RealKeyringTest, ItemCarriesLabelUserAndOneEntryPerTarget) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  const std::string target = unique_target("item");
  ASSERT_TRUE(credential_store_write(target, "one"));
  ASSERT_TRUE(credential_store_write(target, "two"));

  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  // The casts only satisfy GLib's untyped pointers; the table neither changes nor frees the
  // strings.
  g_hash_table_insert(attrs, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(nullptr, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  ASSERT_EQ(error, nullptr) << error->message;
  // Two writes to one target must leave one item, which shows that the second replaced the first.
  ASSERT_EQ(g_list_length(items), 1u);
  auto* item = static_cast<SecretItem*>(items->data);
  gchar* label = secret_item_get_label(item);
  EXPECT_STREQ(label, ("ToviDesign: " + target).c_str());
  g_free(label);
  // Returns a reference that the caller owns, hence the unref after the lookups. The looked-up
  // strings belong to the table and must not be used after it.
  GHashTable* got = secret_item_get_attributes(item);
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(got, "user")), "ToviDesign");
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(got, "xdg:schema")), "app.tovidesign.Credential");
  g_hash_table_unref(got);
  g_list_free_full(items, g_object_unref);
  EXPECT_TRUE(credential_store_delete(target));
}

TEST(RealKeyringTest, InvalidTextIsStoredButRefusedOnRead) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  const std::string target = unique_target("bytes");
  // Three bytes including a NUL, so the value must pass through the keyring by length and not as a
  // C string.
  ASSERT_TRUE(credential_store_write(target, std::string("a\0\xFF", 3)));
  auto read = credential_store_read(target);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "系统凭据格式无效");
  EXPECT_TRUE(credential_store_delete(target));
}

// Without any Secret Service the store fails clearly and stores nothing elsewhere.
TEST(NoKeyringTest, UnreachableServiceIsAClearError) {
  if (in_private_keyring_session()) GTEST_SKIP() << "a keyring is reachable in this session";
  TempDir dir;
  // No socket exists at this path, which makes the bus unreachable without touching the user's own
  // session.
  const std::string address = "unix:path=" + (dir / "no-bus").string();
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());

  auto written = credential_store_write("tovi/no-service", "secret");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, kCredentialSaveFailed);
  ASSERT_FALSE(written.error().causes.empty());
  // The cause names the missing service, so the user can tell this from a refusal by a working
  // keyring.
  EXPECT_EQ(written.error().causes[0], kSecretServiceUnavailable);

  auto read = credential_store_read("tovi/no-service");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, kCredentialReadFailed);
  auto removed = credential_store_delete("tovi/no-service");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, kCredentialDeleteFailed);
  // No file anywhere took the secret instead.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

TEST(ChildWaiter, ReapsTheChildAndClosesItsPipes) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The delay makes it likely that the waiter starts while the child still runs, so it has to
    // block and not merely collect an ended process.
    usleep(100000);
    // _exit leaves at once, without running the test program's exit handlers or flushing its
    // copied buffers a second time.
    _exit(3);
  }
  // The pid and both descriptors pass to the thread, so the test must neither wait for the child
  // nor close the pipe itself.
  std::thread waiter(child_waiter_thread, WorkerChild{pid, {out[0], out[1]}});
  waiter.join();
  int status = 0;
  // Had the child ended without being reaped, this would return its pid; -1 with ECHILD means
  // there is no such child left to wait for.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1) << "the child was already reaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(fcntl(out[0], F_GETFD), -1) << "its pipe ends are closed";
  EXPECT_EQ(fcntl(out[1], F_GETFD), -1);
}

}  // namespace
}  // namespace tovi
