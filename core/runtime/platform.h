// Small wrappers over the operating-system services the whole core needs:
// clock, random source, running a child program under a deadline with
// capped output, opening things with the desktop, helper-program lookup,
// home folder, the keyring credential store, memory size and volume identity.
// Every function is safe on any thread and keeps no state between calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
int64_t now_ms();

// Each byte as two lower-case hexadecimal digits, in order.
std::string hex_lower(std::string_view bytes);

// Fills the whole buffer from the kernel's random source (getrandom).
Status random_bytes(void* data, size_t size);

// ---------------------------------------------------------------------------
// Child processes

// A program to start: never through a shell, each argument one argv element.
// A program without "/" is looked up on this process's PATH.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;             // else ours
  std::vector<std::pair<std::string, std::string>> env;          // set or replace
  std::optional<std::string> stdin_bytes;                        // fed by a writer thread
  std::optional<std::filesystem::path> stdin_file;               // when no stdin_bytes
  bool capture_stderr = false;  // else standard error goes to /dev/null
  // Polled with the deadline (every 10 ms) while the child runs; true ends
  // the child as the deadline would, and ChildRun::stopped tells it apart.
  // A background job uses it to let go of a file a user operation needs.
  std::function<bool()> stop;
};

// What is kept of a child's standard error when it is captured.
inline constexpr size_t kStderrKeepBytes = 65536;

// A pipe reader's answer: the bytes kept, or the read error.
using PipeBytes = Result<std::string>;

// The capped pipe reader: reads `fd` until its end, keeping at most cap + 1
// bytes (one past the cap tells "exactly cap" from "over cap"); bytes past
// that are read and dropped, so a chatty child never blocks on a full pipe.
// When `cancel_fd` (an eventfd or pipe) becomes readable the reader stops
// with what it has. Closes `fd` in every case.
PipeBytes media_stdout_reader_thread(int fd, size_t cap, int cancel_fd = -1);
// The same body, under the name the tool runners use.
PipeBytes stdout_reader_thread(int fd, size_t cap, int cancel_fd = -1);
// The same body with the fixed cap kStderrKeepBytes.
PipeBytes stderr_reader_thread(int fd, int cancel_fd = -1);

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

// Everything a runner needs to decide about one finished child.
struct ChildRun {
  bool timed_out = false;             // killed at the deadline
  bool stopped = false;               // killed because Command::stop said so
  std::optional<UserError> wait_error;  // asking whether it exited failed
  int exit_code = -1;                 // -1 when a signal ended it
  int term_signal = 0;
  // The readers' answers; none when the reader thread ended abnormally.
  std::optional<PipeBytes> out;       // at most cap + 1 bytes
  std::optional<PipeBytes> err;       // at most kStderrKeepBytes + 1; only when captured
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

// ---------------------------------------------------------------------------
// Desktop and environment

// Opens a file, folder or URL with the desktop's default application (GIO).
// True when an application was launched, false when none would take it;
// fails with "无效的打开目标" for a text holding a NUL character.
Result<bool> open_external(std::string_view target);

// Always none: this build does not run on Windows, and reports show null.
std::optional<uint32_t> windows_build_number();

// <resources>/native/bin/<name> when that file is there, else the bare name
// for a PATH search at start.
std::filesystem::path native_tool_path(const std::filesystem::path& resources, const std::string& name);
// True when native_tool_path finds an executable file, or the bare name is
// an executable file in an absolute folder of PATH. Never fails.
bool tool_available(const std::filesystem::path& resources, const std::string& name);

// HOME when set and not empty, else the passwd entry's home, else none.
std::optional<std::filesystem::path> user_home_dir();

// Bytes of physical memory, or none.
std::optional<uint64_t> total_physical_memory();

// "dev:<major>:<minor>" of the file system holding the path (or its nearest
// existing ancestor), or none.
std::optional<std::string> volume_name(const std::filesystem::path& path);
// True only when both paths have a volume name and the names are equal.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b);

// ---------------------------------------------------------------------------
// Credentials: secrets of 1 to 2,400 bytes addressed by a target name, kept
// in the user's keyring. There is no plaintext fallback.

inline constexpr size_t kCredentialMaxBytes = 2400;

// The stored text, none when there is no entry.
Result<std::optional<std::string>> credential_store_read(const std::string& target);
// Replaces any entry of the same target.
Status credential_store_write(const std::string& target, std::string_view secret);
// Succeeds also when there was no entry.
Status credential_store_delete(const std::string& target);

// The raw store beneath the three calls above: the calls keep every size
// check and message, the backend only keeps bytes. A backend answers its
// failures with its own text, which becomes the cause.
struct CredentialBackend {
  std::function<Result<std::optional<std::string>>(const std::string& target)> read;
  std::function<Status(const std::string& target, std::string_view secret)> write;
  std::function<Status(const std::string& target)> remove;  // no entry is success
};
// Puts a backend (an in-memory map in unit tests) in place of the keyring;
// nullptr restores the keyring. The backend must outlive its use.
void set_credential_store_for_testing(const CredentialBackend* backend);

}  // namespace tovi
