// The one process runner of every program: starts a child without a shell
// in its own process group, feeds and reads its pipes on threads with
// capped output, and kills the whole group at the deadline or on a stop
// request. Media probes, the tool runners, the worker processes and the
// helper programs all start their children here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.h"

namespace tovi {

// Ignores SIGPIPE for the whole process, so a child that closes its end of
// a pipe turns our write into EPIPE instead of killing us. main() calls it
// before starting any thread.
void init_process_platform();

// The memory a child may commit unless its Command says otherwise: a
// decoder fed a hostile file (a text chunk that inflates without end) fails
// on its own instead of taking the machine's memory. The bound is on its
// private writable mappings (RLIMIT_DATA), not its address space: address
// space that is only reserved (each thread's malloc arena, which glibc
// creates under contention, so more of them on a busy machine) must not
// make a multi-threaded encoder fail.
inline constexpr size_t kChildAddressSpaceBytes = size_t{2} << 30;

// This process's environment with `vars` set or replaced, as every child
// of ours gets it. Debian's FFmpeg libraries pull in OpenBLAS, which starts
// a thread per core as it loads, each with a 128 MiB writable buffer: on 15
// cores that is 1.75 GiB, and with ffmpeg's own threads a child passed its
// memory bound before it decoded a pixel. No child of ours multiplies
// matrices through BLAS, so each gets one OpenBLAS thread unless `vars`
// names another count.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& vars);

// A program to start: never through a shell, each argument one argv element.
// A program without "/" is looked up on this process's PATH.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;      // else ours
  std::vector<std::pair<std::string, std::string>> env;  // set or replace
  std::optional<std::string> stdin_bytes;                // fed by a writer thread
  std::optional<std::filesystem::path> stdin_file;       // when no stdin_bytes
  bool capture_stderr = false;                           // else standard error goes to /dev/null
  // Keep the last kStderrKeepBytes + 1 bytes of standard error instead of
  // the first: for programs that report their failure at the end of a
  // long log.
  bool keep_stderr_tail = false;
  // Polled with the deadline (every 10 ms) while the child runs; true ends
  // the child as the deadline would, and ChildRun::stopped tells it apart.
  // A background job uses it to let go of a file a user operation needs.
  std::function<bool()> stop;
  // The child's RLIMIT_AS in bytes; 0 leaves it unbounded.
  size_t address_space_limit = kChildAddressSpaceBytes;
  // When not captured, standard error goes where ours goes instead of to
  // the null device (the core service under the desktop program).
  bool inherit_stderr = false;
  // Standard output or error written to this file (created or truncated)
  // instead of a pipe or the null device: the logs of long helper runs.
  // ChildRun::out (or err) is then absent.
  std::optional<std::filesystem::path> stdout_file;
  std::optional<std::filesystem::path> stderr_file;
  // A descriptor of ours (a log the caller created exclusively and still
  // holds) put on the child's standard error instead of any of the above;
  // the caller keeps and closes its own copy.
  int stderr_fd = -1;
  // The child is sent SIGKILL when this process ends, however it ends (a
  // kill -9 included), so no helper or encoder runs on without us. Started
  // with fork and exec instead of posix_spawn, which cannot ask for that.
  // Only a program the user goes on using after we end (a viewer we open
  // for them) turns it off.
  bool die_with_parent = true;
};

// What is kept of a child's standard error when it is captured.
inline constexpr size_t kStderrKeepBytes = 65536;

// A pipe reader's answer: the bytes kept, or the read error.
using PipeBytes = Result<std::string>;

// The capped pipe reader: reads `fd` until its end, keeping at most cap + 1
// bytes (one past the cap tells "exactly cap" from "over cap"); bytes past
// that are read and dropped, so a chatty child never blocks on a full pipe.
// When `cancel_fd` (an eventfd or pipe) becomes readable the reader stops
// with what it has. Closes `fd` in every case. The runner reads a child's
// standard output with the caller's cap and its standard error with
// kStderrKeepBytes. With `keep_tail` the last cap + 1 bytes are kept instead.
PipeBytes read_pipe_capped(int fd, size_t cap, int cancel_fd = -1, bool keep_tail = false);

// A child started to run on its own (a `--worker` process): its id and
// the pipe ends the parent still holds.
struct WorkerChild {
  pid_t pid = -1;
  std::vector<int> fds;
};
// Waits until the child exits (a failed wait is ignored), then closes the
// descriptors still open. Touches no database; run it on its own thread so
// the child never lingers as a zombie.
void child_waiter_thread(WorkerChild child);

// A child left running beside its parent (the core service under the
// desktop program), with the parent's ends of its standard input and
// output. The caller owns both descriptors and reaps the child with
// child_waiter_thread.
struct SpawnedChild {
  pid_t pid = -1;
  int stdin_write = -1;
  int stdout_read = -1;
};
// Starts the command as run_child does (no shell, its own process group,
// no descriptor of ours beyond its standard streams) with piped standard
// input and output, and returns at once. `stdin_bytes`, `stdin_file`,
// `stop` and `capture_stderr` do not apply. Fails only when it cannot start.
Result<SpawnedChild> spawn_child(const Command& command);

// A child that stays running beside us and answers requests over its pipes
// (a helper program holding a loaded model). Moving hands it over; dropping
// it closes its standard input, kills its process group and reaps it.
struct LiveChild {
  SpawnedChild child;

  LiveChild() = default;
  explicit LiveChild(SpawnedChild started) : child(started) {}
  LiveChild(LiveChild&& other) noexcept;
  LiveChild& operator=(LiveChild&& other) noexcept;
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  ~LiveChild() { stop(); }

  bool running() const { return child.pid > 0; }
  void stop();
};

// spawn_child kept as a LiveChild.
Result<LiveChild> start_live_child(const Command& command);

// Writes every byte to the child's standard input. A child that has ended
// (or was stopped) gives the system's EPIPE; SIGPIPE never reaches us.
Status write_to_child(LiveChild& child, std::string_view bytes);

// How a read of an exact number of bytes from a child ended.
enum class ExactRead { kDone, kEnded, kTimedOut, kFailed };
// Reads exactly `size` bytes of the child's standard output into `out`
// before the deadline, going on after interruptions; `err` holds the errno
// of kFailed.
ExactRead read_from_child(LiveChild& child, std::string& out, size_t size,
                          std::chrono::steady_clock::time_point deadline, int& err);

// Starts a program that runs on its own once started (a viewer the user
// looks at, a `--worker` copy of ourselves): no shell, a session of its own
// (setsid), the null device as its standard input, output and error, and
// no other descriptor of ours, so it can neither write into our reply
// stream nor hold our pipes open. A thread of its own reaps it when it ends
// (child_waiter_thread), so it never stays behind as a zombie. Returns its
// process id; fails only when it cannot be started. `stdin_bytes`,
// `stdin_file`, `stop`, the stream choices and the address space limit do
// not apply; `die_with_parent` does (a worker ends with us, a viewer the
// user looks at does not).
Result<pid_t> start_detached(const Command& command);

// Everything a runner needs to decide about one finished child.
struct ChildRun {
  bool timed_out = false;               // killed at the deadline
  bool stopped = false;                 // killed because Command::stop said so
  std::optional<UserError> wait_error;  // asking whether it exited failed
  int exit_code = -1;                   // -1 when a signal ended it
  int term_signal = 0;
  // The readers' answers; none when the reader thread ended abnormally.
  std::optional<PipeBytes> out;  // at most cap + 1 bytes
  std::optional<PipeBytes> err;  // at most kStderrKeepBytes + 1; only when captured
};

// The one process runner: starts the command in its own process group with
// every other descriptor closed, reads its output on reader threads, polls
// it every 10 ms and, at the deadline, kills the whole group. Output pipes
// still held open after the child exited (by a descendant) also count
// against the deadline. Fails only when the child cannot be started (or its
// standard-input file cannot be opened); everything else is in ChildRun.
// The child is reaped here: nothing else in the process may wait for
// children it did not start (no waitpid(-1), no SIGCHLD set to ignore).
Result<ChildRun> run_child(const Command& command, std::chrono::nanoseconds limit, size_t cap);

// run_child reduced to the media contract: the child's standard output when
// it exits 0 in time with at most `cap` bytes, else "媒体处理超时",
// "媒体处理组件未能完成任务", "媒体处理响应超出上限" (or the reader's error).
Result<std::string> run_with_timeout(const Command& command, std::chrono::nanoseconds limit, size_t cap);

}  // namespace tovi
