#include "core/runtime/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "shared/json.h"
#include "core/runtime/platform_texts.h"

extern char** environ;

namespace tovi {
namespace fs = std::filesystem;

namespace {

UserError os_error(int err) { return UserError(std::strerror(err)); }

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

bool stat_path(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool is_plain_file(const fs::path& path) {
  struct stat st;
  return stat_path(path, st) && S_ISREG(st.st_mode);
}

bool is_executable_file(const fs::path& path) {
  struct stat st;
  return stat_path(path, st) && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

void init_process_platform() { signal(SIGPIPE, SIG_IGN); }

int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

namespace {

UserError random_failure(int status) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(status));
  return UserError(std::string("系统随机数生成失败 (0x") + text + ")");
}

}  // namespace

Status random_bytes(void* data, size_t size) {
  // The contract has always been a 32-bit length; keep refusing more.
  if (size > 0xFFFFFFFFull) return random_failure(EINVAL);
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    // Flags 0: the urandom pool, blocking only until it is first seeded.
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return random_failure(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Child processes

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

PipeBytes read_capped(int fd, size_t cap, int cancel_fd) {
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
    // Past the cap the bytes are dropped but still read: the writer must
    // never stall on a full pipe while its runner waits for it to exit.
    if (kept.size() < keep) kept.append(buf, std::min(static_cast<size_t>(n), keep - kept.size()));
  }
  return kept;
}

// Writes the child's standard input, then closes it. A child that stops
// reading early is its own business; its exit code tells the runner.
void feed_stdin(int fd, const std::string& bytes, int cancel_fd) {
  OwnedFd owned(fd);
  // Keep a SIGPIPE from this write away from the process, whatever the
  // process-wide disposition is, and swallow it if it was raised here.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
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
    if (errno == EPIPE) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

// This process's environment with the command's variables set or replaced.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const auto name = entry.substr(0, eq);
    const bool replaced = std::any_of(command.env.begin(), command.env.end(),
                                      [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  return env;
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
  OwnedFd stdin_write;   // when standard input is fed from bytes
  OwnedFd stdout_read;
  OwnedFd stderr_read;   // when standard error is captured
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
};

// Starts the child in a process group of its own (so the deadline can kill
// whatever it started too), with default signal handling, an empty signal
// mask and no descriptor of ours beyond its three standard streams.
Result<StartedChild> start_child(const Command& command) {
  StartedChild child;
  SpawnSetup setup;
  auto* actions = &setup.actions;

  PipePair in, out, err;
  OwnedFd stdin_file;
  if (command.stdin_bytes) {
    TOVI_TRY(make_pipe(in));
    posix_spawn_file_actions_adddup2(actions, in.read_end.fd, STDIN_FILENO);
  } else if (command.stdin_file) {
    stdin_file.fd = open(command.stdin_file->c_str(), O_RDONLY | O_CLOEXEC);
    if (stdin_file.fd < 0) return os_error(errno);
    posix_spawn_file_actions_adddup2(actions, stdin_file.fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  TOVI_TRY(make_pipe(out));
  posix_spawn_file_actions_adddup2(actions, out.write_end.fd, STDOUT_FILENO);
  if (command.capture_stderr) {
    TOVI_TRY(make_pipe(err));
    posix_spawn_file_actions_adddup2(actions, err.write_end.fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(actions, command.working_dir->c_str());
  // Descriptors that some library opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);

  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here; a child must get it back
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &none);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto argv = pointers_to(argv_texts);
  auto env_texts = child_environment(command);
  auto envp = pointers_to(env_texts);

  const bool search_path = command.program.find('/') == std::string::npos;
  const int rc = search_path
      ? posix_spawnp(&child.pid, command.program.c_str(), actions, &setup.attr, argv.data(), envp.data())
      : posix_spawn(&child.pid, command.program.c_str(), actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return os_error(rc);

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

PipeBytes media_stdout_reader_thread(int fd, size_t cap, int cancel_fd) { return read_capped(fd, cap, cancel_fd); }

PipeBytes stdout_reader_thread(int fd, size_t cap, int cancel_fd) { return read_capped(fd, cap, cancel_fd); }

PipeBytes stderr_reader_thread(int fd, int cancel_fd) { return read_capped(fd, kStderrKeepBytes, cancel_fd); }

void child_waiter_thread(WorkerChild child) {
  if (child.pid > 0) {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : child.fds)
    if (fd >= 0) ::close(fd);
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
    out_reader = std::async(std::launch::async, media_stdout_reader_thread, child.stdout_read.fd, cap, cancel.fd);
    child.stdout_read.release();
    if (child.stderr_read.fd >= 0) {
      err_reader = std::async(std::launch::async, stderr_reader_thread, child.stderr_read.fd, cancel.fd);
      child.stderr_read.release();
    }
    if (child.stdin_write.fd >= 0) {
      writer = std::async(std::launch::async, feed_stdin, child.stdin_write.fd, std::cref(*command.stdin_bytes),
                          cancel.fd);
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

// ---------------------------------------------------------------------------
// Desktop and environment

namespace {

// The desktop's default application for a URI: the scheme's handler, else
// the handler of the file's content type (local files, or schemes that
// the virtual file system serves).
GAppInfo* default_app_for(const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);
  if (scheme && std::strcmp(scheme, "file") != 0) {
    if (GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme)) return app;
  }
  GFile* file = g_file_new_for_uri(uri);
  GAppInfo* app = g_file_query_default_handler(file, nullptr, nullptr);
  g_object_unref(file);
  return app;
}

// Runs in the launched program before exec: it must not inherit our
// ignored SIGPIPE.
void launched_child_setup(gpointer) { signal(SIGPIPE, SIG_DFL); }

bool launch_app(GAppInfo* app, const char* uri) {
  GList uris{const_cast<char*>(uri), nullptr, nullptr};
  GError* error = nullptr;
  gboolean launched = FALSE;
  if (G_IS_DESKTOP_APP_INFO(app)) {
    // The opened program must not hold our standard streams: standard
    // output is the reply pipe, whose end the desktop program waits for.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
        G_DESKTOP_APP_INFO(app), &uris, nullptr, G_SPAWN_SEARCH_PATH, launched_child_setup, nullptr, nullptr,
        nullptr, null_fd, null_fd, null_fd, &error);
    if (null_fd >= 0) close(null_fd);
  } else {
    launched = g_app_info_launch_uris(app, &uris, nullptr, &error);
  }
  if (error) g_error_free(error);
  return launched != FALSE;
}

}  // namespace

Result<bool> open_external(std::string_view target) {
  if (target.find('\0') != std::string_view::npos) return UserError("无效的打开目标");
  if (target.empty()) return false;
  const std::string text(target);
  std::string uri;
  if (text.front() != '/' && g_uri_peek_scheme(text.c_str()) != nullptr) {
    uri = text;
  } else {
    GFile* file = g_file_new_for_path(text.c_str());
    char* file_uri = g_file_get_uri(file);
    uri = file_uri;
    g_free(file_uri);
    g_object_unref(file);
  }
  // The handler is started directly with the URI as one argument: no shell
  // ever sees the text.
  GAppInfo* app = default_app_for(uri.c_str());
  if (!app) return false;
  const bool launched = launch_app(app, uri.c_str());
  g_object_unref(app);
  return launched;
}

std::optional<uint32_t> windows_build_number() { return std::nullopt; }

fs::path native_tool_path(const fs::path& resources, const std::string& name) {
  // Only a plain file name is looked up beside us; anything else is taken as given.
  if (name.empty() || name.find('/') != std::string::npos || resources.empty()) return name;
  fs::path bundled = resources / "native" / "bin" / name;
  if (is_plain_file(bundled)) return bundled;
  return name;
}

bool tool_available(const fs::path& resources, const std::string& name) {
  const fs::path path = native_tool_path(resources, name);
  if (path.has_parent_path()) return is_executable_file(path);
  if (name.empty()) return false;
  const char* search = std::getenv("PATH");
  if (!search) return false;
  std::string_view rest(search);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty or relative entries would mean the current folder: not a program folder.
    if (!dir.empty() && dir.front() == '/' && is_executable_file(fs::path(dir) / name)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> user_home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc != ERANGE || buf.size() >= (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  if (found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<uint64_t> total_physical_memory() {
  struct sysinfo info{};
  if (sysinfo(&info) == 0 && info.totalram > 0)
    return static_cast<uint64_t>(info.totalram) * std::max<uint64_t>(info.mem_unit, 1);
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  return std::nullopt;
}

std::optional<std::string> volume_name(const fs::path& path) {
  if (path.empty() || path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path probe = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // A path that does not exist yet lands on its nearest existing ancestor's
  // file system; the root always exists.
  struct stat st;
  while (!stat_path(probe, st)) {
    const fs::path parent = probe.parent_path();
    if (parent == probe) return std::nullopt;
    probe = parent;
  }
  return "dev:" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

bool same_volume(const fs::path& a, const fs::path& b) {
  const auto va = volume_name(a);
  if (!va) return false;
  const auto vb = volume_name(b);
  return vb && *va == *vb;
}

// ---------------------------------------------------------------------------
// Credentials

namespace {

// Items are found by target alone; the user name rides along as an
// attribute so that every item of ours carries the product's account name.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.tovidesign.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

constexpr const char* kCredentialUser = "ToviDesign";

// The attribute table of one target; the texts must outlive it.
GHashTable* target_attributes(const std::string& target) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  return attrs;
}

bool service_unreachable(const GError* error) {
  if (error->domain == G_IO_ERROR) return true;  // no session bus at all
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// The keyring's failure as a cause chain, freeing the GError.
UserError keyring_error(GError* error) {
  UserError out(error->message ? error->message : "");
  if (service_unreachable(error)) out = UserError(kSecretServiceUnavailable, {out.message});
  g_error_free(error);
  return out;
}

Result<std::optional<std::string>> keyring_read(const std::string& target) {
  GHashTable* attrs = target_attributes(target);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(credential_schema(), attrs, nullptr, &error);
  g_hash_table_unref(attrs);
  if (error) {
    if (value) secret_value_unref(value);
    return keyring_error(error);
  }
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(secret));
}

Status keyring_write(const std::string& target, std::string_view secret) {
  GHashTable* attrs = target_attributes(target);
  g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>(kCredentialUser));
  const std::string label = std::string("ToviDesign: ") + target;
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  // The default collection is the login keyring: kept on this machine.
  secret_password_storev_binary_sync(credential_schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                     nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  if (error) return keyring_error(error);
  return {};
}

Status keyring_remove(const std::string& target) {
  GHashTable* attrs = target_attributes(target);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clearv_sync(credential_schema(), attrs, nullptr, &error);
  g_hash_table_unref(attrs);
  if (error) return keyring_error(error);
  return {};
}

const CredentialBackend& keyring_backend() {
  static const CredentialBackend backend{keyring_read, keyring_write, keyring_remove};
  return backend;
}

std::atomic<const CredentialBackend*> g_test_backend{nullptr};

const CredentialBackend& credential_backend() {
  const CredentialBackend* injected = g_test_backend.load();
  return injected ? *injected : keyring_backend();
}

}  // namespace

void set_credential_store_for_testing(const CredentialBackend* backend) { g_test_backend.store(backend); }

Result<std::optional<std::string>> credential_store_read(const std::string& target) {
  auto stored = credential_backend().read(target);
  if (!stored) return UserError::wrap(kCredentialReadFailed, stored.error());
  if (!*stored) return std::optional<std::string>();
  const std::string& secret = **stored;
  if (secret.empty() || secret.size() > kCredentialMaxBytes) return UserError(kCredentialFormatInvalid);
  if (!is_valid_utf8(secret)) return UserError("系统凭据格式无效", {"凭据内容不是有效的 UTF-8 文本"});
  return std::move(stored).value();
}

Status credential_store_write(const std::string& target, std::string_view secret) {
  if (secret.empty() || secret.size() > kCredentialMaxBytes) return UserError("凭据大小无效");
  auto written = credential_backend().write(target, secret);
  if (!written) return UserError::wrap(kCredentialSaveFailed, written.error());
  return {};
}

Status credential_store_delete(const std::string& target) {
  auto removed = credential_backend().remove(target);
  if (!removed) return UserError::wrap(kCredentialDeleteFailed, removed.error());
  return {};
}

}  // namespace tovi
