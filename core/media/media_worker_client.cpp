#include "core/media/media_worker_client.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/process.h"

namespace tovi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kAnswerCap = 8 * 1024 * 1024;

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void kill_and_reap(MediaWorker& worker) {
  close_fd(worker.to_child);
  close_fd(worker.from_child);
  if (worker.pid > 0) {
    kill(-worker.pid, SIGKILL);
    while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  worker.pid = -1;
  worker.pending.clear();
}

UserError broken(MediaWorker& worker, const char* message) {
  kill_and_reap(worker);
  return UserError(message);
}

// The process runner's spawn: its own process group, standard input and
// output on close-on-exec pipes, standard error on the null device, no
// other descriptor of ours, SIGPIPE back to its default, and the worker
// ends with us. Its memory bound holds from its first instruction, before
// it decodes any of the media it is sent.
Status start_worker(MediaWorker& worker) {
  Command command;
  command.program = worker.options.program.string();
  command.args = worker.options.args;
  command.address_space_limit = worker.options.address_space;
  auto started = spawn_child(command);
  if (!started) {
    const UserError& why = started.error();
    return UserError("无法启动媒体处理组件：" + (why.causes.empty() ? why.message : why.causes.front()));
  }
  worker.pid = started->pid;
  worker.to_child = started->stdin_write;
  worker.from_child = started->stdout_read;
  worker.pending.clear();
  return {};
}

// A write with SIGPIPE blocked on this thread, and the SIGPIPE a dead
// reader raised taken back, so that a worker gone away is an error of the
// call even in a program that has not ignored SIGPIPE.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const struct timespec now { 0, 0 };
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// Waits for `events` on `fd` until `deadline`: 1 ready, 0 timed out, -1 failed.
int wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r > 0) return 1;
  }
}

}  // namespace

Result<Json> media_worker_call(MediaWorker& worker, const Json& request) {
  if (worker.pid <= 0) TOVI_TRY(start_worker(worker));
  worker.last_used = Clock::now();
  const Clock::time_point deadline = worker.last_used + worker.options.deadline;

  const std::string line = to_compact(request) + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    const int ready = wait_fd(worker.to_child, POLLOUT, deadline);
    if (ready == 0) return broken(worker, "媒体处理超时");
    if (ready < 0) return broken(worker, "媒体处理组件未能完成任务");
    const ssize_t n = write_without_sigpipe(worker.to_child, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return broken(worker, "媒体处理组件未能完成任务");  // EPIPE: it is gone
    sent += static_cast<size_t>(n);
  }

  for (;;) {
    const size_t newline = worker.pending.find('\n');
    if (newline != std::string::npos) {
      const std::string answer = worker.pending.substr(0, newline);
      worker.pending.erase(0, newline + 1);
      auto parsed = parse_json(answer);
      if (!parsed || !parsed->is_object()) return broken(worker, "媒体处理组件未能完成任务");
      worker.last_used = Clock::now();
      return std::move(parsed).value();
    }
    if (worker.pending.size() > kAnswerCap) return broken(worker, "媒体处理响应超出上限");
    const int ready = wait_fd(worker.from_child, POLLIN, deadline);
    if (ready == 0) return broken(worker, "媒体处理超时");
    if (ready < 0) return broken(worker, "媒体处理组件未能完成任务");
    char buf[65536];
    const ssize_t n = read(worker.from_child, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return broken(worker, "媒体处理组件未能完成任务");
    worker.pending.append(buf, static_cast<size_t>(n));
  }
}

void media_worker_close(MediaWorker& worker) {
  if (worker.pid <= 0) return;
  // Closing its input ends the worker between requests; the kill covers one
  // that is stuck, and reaps it either way.
  close_fd(worker.to_child);
  kill_and_reap(worker);
}

void media_worker_close_if_idle(MediaWorker& worker, Clock::time_point now) {
  if (worker.pid > 0 && now - worker.last_used >= worker.options.idle) media_worker_close(worker);
}

}  // namespace tovi
