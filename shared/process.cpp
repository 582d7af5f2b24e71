#include "shared/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace tovi {

namespace {

// A descriptor closed when it goes out of scope unless released.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& other) noexcept : fd(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = other.release();
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

struct PipePair {
  OwnedFd read_end;
  OwnedFd write_end;
};

Status make_pipe(PipePair& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  pipe.read_end.fd = fds[0];
  pipe.write_end.fd = fds[1];
  return {};
}

}  // namespace

void init_process_platform() { signal(SIGPIPE, SIG_IGN); }

namespace {

// True when the cancel descriptor has been signalled; waits for either.
// Answers an errno (0 on success) through `err`.
bool wait_readable(int fd, short events, int cancel_fd, int& err) {
  err = 0;
  pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
  const nfds_t count = cancel_fd >= 0 ? 2 : 1;
  for (;;) {
    if (poll(fds, count, -1) >= 0) break;
    if (errno == EINTR) continue;
    err = errno;
    return false;
  }
  return count == 2 && (fds[1].revents & POLLIN) != 0;
}

}  // namespace

PipeBytes read_pipe_capped(int fd, size_t cap, int cancel_fd, bool keep_tail) {
  OwnedFd owned(fd);
  const size_t keep = cap == std::numeric_limits<size_t>::max() ? cap : cap + 1;
  std::string kept;
  char buf[65536];
  for (;;) {
    if (cancel_fd >= 0) {
      int err = 0;
      if (wait_readable(fd, POLLIN, cancel_fd, err)) break;
      if (err != 0) return os_error(err);
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    if (keep_tail) {
      // Trimmed only once twice the keep is held, so each byte moves at most once more.
      kept.append(buf, static_cast<size_t>(n));
      if (kept.size() / 2 >= keep) kept.erase(0, kept.size() - keep);
      continue;
    }
    // Past the cap the bytes are dropped but still read: the writer must
    // never stall on a full pipe while its runner waits for it to exit.
    if (kept.size() < keep) kept.append(buf, std::min(static_cast<size_t>(n), keep - kept.size()));
  }
  if (keep_tail && kept.size() > keep) kept.erase(0, kept.size() - keep);
  return kept;
}

namespace {

// Keeps a SIGPIPE from this thread's writes away from the process,
// whatever the process-wide disposition is; swallow() takes one raised here.
struct SigpipeBlock {
  sigset_t pipe_set, old_set;
  SigpipeBlock() {
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_set, nullptr); }
  void swallow() {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
};

// Writes the child's standard input, then closes it. A child that stops
// reading early is its own business; its exit code tells the runner.
void feed_stdin(int fd, const std::string& bytes, int cancel_fd) {
  OwnedFd owned(fd);
  SigpipeBlock block;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t done = 0;
  while (done < bytes.size()) {
    int err = 0;
    if (wait_readable(fd, POLLOUT, cancel_fd, err) || err != 0) break;
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EPIPE) block.swallow();
    break;
  }
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The descriptors a started child leaves with its runner.
struct StartedChild {
  pid_t pid = -1;
  OwnedFd stdin_write;  // when standard input is fed from bytes
  OwnedFd stdout_read;
  OwnedFd stderr_read;  // when standard error is captured
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // `flags` plus default signal handling and an empty signal mask: SIGPIPE
  // is ignored here, and a child must get it back.
  void set_flags(short flags) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
  }
  // Starts the program (looked up on PATH when its name holds no "/") with
  // its arguments and our environment plus its own; 0 or the error number.
  int spawn(const Command& command, pid_t& pid) {
    std::vector<std::string> argv_texts;
    argv_texts.reserve(command.args.size() + 1);
    argv_texts.push_back(command.program);
    argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
    auto argv = pointers_to(argv_texts);
    auto env_texts = child_environment(command.env);
    auto envp = pointers_to(env_texts);
    const bool search_path = command.program.find('/') == std::string::npos;
    return search_path ? posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data())
                       : posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
};

// Opens a file for one of the child's standard streams, close-on-exec
// (the child gets its own copy on the stream's number).
Result<OwnedFd> open_stream_file(const char* path, int flags) {
  OwnedFd fd(::open(path, flags | O_CLOEXEC, 0644));
  if (fd.fd < 0) return os_error(errno);
  return fd;
}

// The program a PATH search finds, looked up before fork so that the copy
// of us only makes system calls; a name without a match is left for exec
// to refuse.
std::string program_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = folders.find(':');
    std::string folder(folders.substr(0, colon));
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return program;
    folders.remove_prefix(colon + 1);
  }
}

// How a forked child leaves our process group: a group of its own (the
// runner kills the group at the deadline) or a session of its own (a
// program that runs on its own once started).
enum class ChildGroup { kOwnGroup, kOwnSession };

// Starts the program as start_child's posix_spawn does (its own process
// group, default SIGPIPE, an empty signal mask, the three streams and no
// other descriptor of ours), but with fork so that the child can ask for
// SIGKILL when its parent ends. Between fork and exec the child makes
// system calls only: another thread of ours may hold a lock that the copy
// would wait on forever (and _Fork runs no fork handler of any library
// for the same reason). Returns 0 or the error number, reported through a
// close-on-exec pipe once exec has happened or failed.
//
// The kernel sends that signal when the thread that forked the child
// ends, not only when the process does: a child that outlives the call
// starting it is forked on the lasting thread below.
int fork_dying_with_parent(const Command& command, const int streams[3], pid_t& pid,
                           ChildGroup group = ChildGroup::kOwnGroup) {
  std::vector<std::string> argv_texts{command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto argv = pointers_to(argv_texts);
  auto env_texts = child_environment(command.env);
  auto envp = pointers_to(env_texts);
  const std::string program = program_on_path(command.program);
  const char* folder = command.working_dir ? command.working_dir->c_str() : nullptr;
  const rlimit bound{static_cast<rlim_t>(command.address_space_limit),
                     static_cast<rlim_t>(command.address_space_limit)};
  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return errno;
  PipePair report{OwnedFd(report_fds[0]), OwnedFd(report_fds[1])};
  const pid_t parent = ::getpid();
  const pid_t child = ::_Fork();
  if (child < 0) return errno;
  if (child == 0) {
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    // The parent may have ended before the request above took hold.
    if (err == 0 && ::getppid() != parent) ::_exit(127);
    if (err == 0 && (group == ChildGroup::kOwnSession ? ::setsid() < 0 : ::setpgid(0, 0) != 0)) err = errno;
    for (int i = 0; i < 3 && err == 0; ++i) {
      if (streams[i] < 0) continue;
      const int done = streams[i] == i ? ::fcntl(i, F_SETFD, 0) : ::dup2(streams[i], i);
      if (done < 0) err = errno;
    }
    if (err == 0 && folder && ::chdir(folder) != 0) err = errno;
    if (err == 0) {
      // Everything of ours but the three streams and the report pipe, which
      // closes itself at exec.
      const unsigned keep = static_cast<unsigned>(report.write_end.fd);
      if (keep > 3) ::close_range(3, keep - 1, 0);
      ::close_range(keep + 1, ~0U, 0);
      ::sigaction(SIGPIPE, &plain, nullptr);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (command.address_space_limit != 0) ::setrlimit(RLIMIT_DATA, &bound);
      ::execve(program.c_str(), argv.data(), envp.data());
      err = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(report.write_end.fd, &err, sizeof err);
    ::_exit(127);
  }
  report.write_end.reset();
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(report.read_end.fd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  pid = child;
  return 0;
}

// The one thread of the process that never ends: children that outlive
// the call that starts them are forked here, so that their death signal
// comes with the end of the process and not with the end of whichever
// thread asked for them (a pool worker, a recording's thread). Never freed:
// the thread waits on it until the process ends.
struct LastingThread {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::packaged_task<int()>> jobs;
};

LastingThread& lasting_thread() {
  static LastingThread* const made = [] {
    auto owned = std::make_unique<LastingThread>();
    LastingThread* shared = owned.get();
    std::thread([shared] {
      for (;;) {
        std::packaged_task<int()> job;
        {
          std::unique_lock lock(shared->mutex);
          shared->wake.wait(lock, [&] { return !shared->jobs.empty(); });
          job = std::move(shared->jobs.front());
          shared->jobs.pop_front();
        }
        job();
      }
    }).detach();
    return owned.release();
  }();
  return *made;
}

// Runs `fork_child` on the lasting thread and answers its 0 or error
// number; EAGAIN when that thread cannot be had.
int fork_on_lasting_thread(std::function<int()> fork_child) {
  try {
    std::packaged_task<int()> job(std::move(fork_child));
    auto answer = job.get_future();
    LastingThread& thread = lasting_thread();
    {
      std::lock_guard lock(thread.mutex);
      thread.jobs.push_back(std::move(job));
    }
    thread.wake.notify_one();
    return answer.get();
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (const std::exception&) {
    return EAGAIN;
  }
}

// Whether the child is waited for by the call that starts it (run_child)
// or runs on after it returns (spawn_child).
enum class ChildLife { kWithinCall, kBeyondCall };

// Starts the child in a process group of its own (so the deadline can kill
// whatever it started too), with default signal handling, an empty signal
// mask and no descriptor of ours beyond its three standard streams.
Result<StartedChild> start_child(const Command& command, bool piped_stdin = false,
                                 ChildLife life = ChildLife::kWithinCall) {
  StartedChild child;
  PipePair in, out, err;
  // What goes on the child's standard streams; -1 leaves ours there.
  int streams[3] = {-1, -1, -1};
  OwnedFd opened[3];
  if (command.stdin_bytes || piped_stdin) {
    TOVI_TRY(make_pipe(in));
    streams[0] = in.read_end.fd;
  } else {
    auto file = open_stream_file(command.stdin_file ? command.stdin_file->c_str() : "/dev/null", O_RDONLY);
    TOVI_TRY(file);
    opened[0] = std::move(file).value();
    streams[0] = opened[0].fd;
  }
  if (command.stdout_file) {
    auto file = open_stream_file(command.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    TOVI_TRY(file);
    opened[1] = std::move(file).value();
    streams[1] = opened[1].fd;
  } else {
    TOVI_TRY(make_pipe(out));
    streams[1] = out.write_end.fd;
  }
  if (command.stderr_fd >= 0) {
    streams[2] = command.stderr_fd;
  } else if (command.stderr_file || (!command.capture_stderr && !command.inherit_stderr)) {
    const char* path = command.stderr_file ? command.stderr_file->c_str() : "/dev/null";
    auto file = open_stream_file(path, command.stderr_file ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY);
    TOVI_TRY(file);
    opened[2] = std::move(file).value();
    streams[2] = opened[2].fd;
  } else if (command.capture_stderr) {
    TOVI_TRY(make_pipe(err));
    streams[2] = err.write_end.fd;
  }

  if (command.die_with_parent) {
    // The calling thread of run_child waits for the child's end, so the
    // child may be its own; one that runs on after the call is not.
    const int rc = life == ChildLife::kWithinCall
                       ? fork_dying_with_parent(command, streams, child.pid)
                       : fork_on_lasting_thread([&] { return fork_dying_with_parent(command, streams, child.pid); });
    if (rc != 0) return os_error(rc);
  } else {
    SpawnSetup setup;
    for (int i = 0; i < 3; ++i)
      if (streams[i] >= 0) posix_spawn_file_actions_adddup2(&setup.actions, streams[i], i);
    if (command.working_dir) posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str());
    // Descriptors that some library opened without close-on-exec stay ours.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    setup.set_flags(POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    if (const int rc = setup.spawn(command, child.pid); rc != 0) return os_error(rc);
    // posix_spawn cannot set resource limits, so the bound is put on the
    // child from here. glibc's posix_spawn returns only once the child has
    // exec'd (it shares our memory until then), so the child is at most
    // loading its shared libraries: nothing it reads from a user file is
    // decoded before the limit holds. A child that already ended (ESRCH) has
    // nothing left to bound; any other failure is the child's to live with,
    // never a reason to refuse the work.
    if (command.address_space_limit != 0) {
      const rlimit bound{static_cast<rlim_t>(command.address_space_limit),
                         static_cast<rlim_t>(command.address_space_limit)};
      (void)prlimit(child.pid, RLIMIT_DATA, &bound, nullptr);
    }
  }

  child.stdin_write.fd = in.write_end.release();
  child.stdout_read.fd = out.read_end.release();
  child.stderr_read.fd = err.read_end.release();
  return child;
}

// Waits up to the deadline for the child to exit, leaving it a zombie
// (WNOWAIT) so that its pid, and with it the process group id, cannot be
// reused before the group is killed and the child reaped.
void wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop,
                   ChildRun& run) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      run.wait_error = os_error(errno);
      return;
    }
    if (info.si_pid == pid) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      return;
    }
    if (stop && stop()) {
      run.stopped = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void reap(pid_t pid, ChildRun& run) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) break;
    if (errno == EINTR) continue;
    if (!run.wait_error) run.wait_error = os_error(errno);
    return;
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.term_signal = WTERMSIG(status);
}

std::optional<PipeBytes> collect(std::future<PipeBytes>& reader) {
  if (!reader.valid()) return std::nullopt;
  try {
    return reader.get();
  } catch (...) {
    return std::nullopt;  // the reader ended abnormally (out of memory)
  }
}

void signal_cancel(int cancel_fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(cancel_fd, &one, sizeof one);
}

}  // namespace

void child_waiter_thread(WorkerChild child) {
  if (child.pid > 0) {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : child.fds)
    if (fd >= 0) ::close(fd);
}

Result<SpawnedChild> spawn_child(const Command& command) {
  Command plain = command;
  plain.stdin_bytes.reset();
  plain.stdin_file.reset();
  plain.capture_stderr = false;
  auto started = start_child(plain, true, ChildLife::kBeyondCall);
  if (!started) return std::move(started).error();
  SpawnedChild child;
  child.pid = started->pid;
  child.stdin_write = started->stdin_write.release();
  child.stdout_read = started->stdout_read.release();
  return child;
}

LiveChild::LiveChild(LiveChild&& other) noexcept : child(std::exchange(other.child, SpawnedChild{})) {}

LiveChild& LiveChild::operator=(LiveChild&& other) noexcept {
  if (this != &other) {
    stop();
    child = std::exchange(other.child, SpawnedChild{});
  }
  return *this;
}

// The child is still unreaped when its group is killed, so neither its pid
// nor its group id can have passed to another process.
void LiveChild::stop() {
  if (child.stdin_write >= 0) ::close(child.stdin_write);
  if (child.pid > 0) {
    ::kill(-child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (child.stdout_read >= 0) ::close(child.stdout_read);
  child = SpawnedChild{};
}

Result<LiveChild> start_live_child(const Command& command) {
  auto started = spawn_child(command);
  if (!started) return std::move(started).error();
  return LiveChild(*started);
}

Status write_to_child(LiveChild& child, std::string_view bytes) {
  if (child.child.stdin_write < 0) return os_error(EPIPE);
  SigpipeBlock block;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(child.child.stdin_write, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    const int err = errno;
    if (err == EPIPE) block.swallow();
    return os_error(err);
  }
  return {};
}

// A worker copy of ourselves started on its own still ends with us.
Result<pid_t> start_detached_dying(const Command& command) {
  Command plain = command;
  plain.address_space_limit = 0;
  OwnedFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  OwnedFd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (in.fd < 0 || out.fd < 0) return os_error(errno);
  const int streams[3] = {in.fd, out.fd, out.fd};
  pid_t pid = -1;
  const int rc =
      fork_on_lasting_thread([&] { return fork_dying_with_parent(plain, streams, pid, ChildGroup::kOwnSession); });
  if (rc != 0) return os_error(rc);
  return pid;
}

Result<pid_t> start_detached(const Command& command) {
  pid_t pid = -1;
  if (command.die_with_parent) {
    auto started = start_detached_dying(command);
    if (!started) return std::move(started).error();
    pid = *started;
  } else {
    SpawnSetup setup;
    auto* actions = &setup.actions;
    posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (command.working_dir) posix_spawn_file_actions_addchdir_np(actions, command.working_dir->c_str());
    posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    setup.set_flags(POSIX_SPAWN_SETSID);
    if (const int rc = setup.spawn(command, pid); rc != 0) return os_error(rc);
  }
  try {
    std::thread(child_waiter_thread, WorkerChild{.pid = pid, .fds = {}}).detach();
  } catch (...) {
    // No thread to wait on it: wait here rather than leave a zombie.
    child_waiter_thread(WorkerChild{.pid = pid, .fds = {}});
  }
  return pid;
}

ExactRead read_from_child(LiveChild& child, std::string& out, size_t size,
                          std::chrono::steady_clock::time_point deadline, int& err) {
  err = 0;
  out.assign(size, '\0');
  const int fd = child.child.stdout_read;
  if (fd < 0) return ExactRead::kEnded;
  size_t done = 0;
  while (done < size) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ExactRead::kTimedOut;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return ExactRead::kFailed;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = errno;
      return ExactRead::kFailed;
    }
    if (n == 0) {
      out.resize(done);
      return ExactRead::kEnded;
    }
    done += static_cast<size_t>(n);
  }
  return ExactRead::kDone;
}

Result<ChildRun> run_child(const Command& command, std::chrono::nanoseconds limit, size_t cap) {
  // A limit of a century is "no limit"; beyond it the clock sum overflows.
  limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));
  OwnedFd cancel(eventfd(0, EFD_CLOEXEC));
  if (cancel.fd < 0) return os_error(errno);

  auto started = start_child(command);
  if (!started) return std::move(started).error();
  StartedChild& child = *started;
  const auto deadline = std::chrono::steady_clock::now() + limit;

  ChildRun run;
  std::future<PipeBytes> out_reader, err_reader;
  std::future<void> writer;
  // Each descriptor passes to its thread only once the thread exists.
  try {
    if (child.stdout_read.fd >= 0) {
      out_reader = std::async(std::launch::async, read_pipe_capped, child.stdout_read.fd, cap, cancel.fd, false);
      child.stdout_read.release();
    }
    if (child.stderr_read.fd >= 0) {
      err_reader = std::async(std::launch::async, read_pipe_capped, child.stderr_read.fd, kStderrKeepBytes, cancel.fd,
                              command.keep_stderr_tail);
      child.stderr_read.release();
    }
    if (child.stdin_write.fd >= 0) {
      writer =
          std::async(std::launch::async, feed_stdin, child.stdin_write.fd, std::cref(*command.stdin_bytes), cancel.fd);
      child.stdin_write.release();
    }
  } catch (const std::exception& e) {
    // No thread to read with: the child must not outlive this call.
    kill(-child.pid, SIGKILL);
    signal_cancel(cancel.fd);
    reap(child.pid, run);
    collect(out_reader);
    collect(err_reader);
    if (writer.valid()) writer.wait();
    return UserError(e.what());
  }

  wait_for_exit(child.pid, deadline, command.stop, run);
  // A descendant may still hold the output pipes after the child exited;
  // the deadline covers that too.
  if (!run.timed_out && !run.stopped && !run.wait_error) {
    for (auto* reader : {&out_reader, &err_reader}) {
      if (reader->valid() && reader->wait_until(deadline) == std::future_status::timeout) {
        run.timed_out = true;
        break;
      }
    }
  }
  if (run.timed_out || run.stopped || run.wait_error) {
    kill(-child.pid, SIGKILL);  // the whole group; a failure changes nothing
    signal_cancel(cancel.fd);
  }
  reap(child.pid, run);
  run.out = collect(out_reader);
  if (err_reader.valid()) run.err = collect(err_reader);
  if (writer.valid()) {
    // The child has ended: its standard input is closed, so the writer ends.
    signal_cancel(cancel.fd);
    writer.wait();
  }
  return run;
}

Result<std::string> run_with_timeout(const Command& command, std::chrono::nanoseconds limit, size_t cap) {
  auto ran = run_child(command, limit, cap);
  if (!ran) return std::move(ran).error();
  ChildRun& run = *ran;
  if (!run.out) return UserError("无法读取媒体处理输出");
  if (!*run.out) return std::move(*run.out).error();
  if (run.wait_error) return *run.wait_error;
  if (run.timed_out) return UserError("媒体处理超时");
  if (run.exit_code != 0) return UserError("媒体处理组件未能完成任务");
  std::string bytes = std::move(*run.out).value();
  if (bytes.size() > cap) return UserError("媒体处理响应超出上限");
  return bytes;
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& vars) {
  const auto named = [&](std::string_view name) {
    return std::any_of(vars.begin(), vars.end(), [&](const auto& kv) { return kv.first == name; });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (!named(name) && name != "OPENBLAS_NUM_THREADS") env.emplace_back(entry);
  }
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  if (!named("OPENBLAS_NUM_THREADS")) env.emplace_back("OPENBLAS_NUM_THREADS=1");
  return env;
}

}  // namespace tovi
