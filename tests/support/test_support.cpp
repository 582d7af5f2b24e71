/*
 * Gives tests their scaffolding: temporary folders, file access, child processes with captured
 * output, and a library database. Processes share one path: spawn starts the child with three
 * pipes, pump feeds and drains them, and wait_until reaps it. run_process does this in one go
 * against a single deadline, while CoreSession keeps the child open for send and read_line until
 * finish closes its input and collects the rest. Two global test environments, registered during
 * static initialisation, prepare the test process before the tests run.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/runtime/json_rows.h"
#include "core/service/router.h"

extern char** environ;

namespace tovi::test {
namespace fs = std::filesystem;

namespace {

// In-process tests reach methods the way every door does: through the
// method table that start-up installs before any mode runs.
class MethodTableEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(install_core_methods().ok()); }
};

// googletest takes ownership of the environment, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const kMethodTable =
    ::testing::AddGlobalTestEnvironment(new MethodTableEnvironment);

// Time limits that keep a user from waiting on a stuck step, raised for
// this test process and every program it starts: on a slow or busy machine
// the step itself may take longer, and no test here is about these limits
// being reached. A test that is about one sets or removes its variable.
class RaisedLimitsEnvironment : public ::testing::Environment {
 public:
  // The last argument 0 keeps a value already in the environment; children receive the result
  // through build_env.
  void SetUp() override {
    for (const char* name : {"TOVI_TEST_RECORDING_BATCH_MS", "TOVI_TEST_DIAGNOSTICS_BUSY_MS",
                             "TOVI_TEST_CLIP_PROBE_LIMIT_MS", "TOVI_TEST_CRASH_SCAN_MS", "TOVI_TEST_WM_PATIENCE_MS"})
      ::setenv(name, "120000", 0);
  }
};

[[maybe_unused]] ::testing::Environment* const kRaisedLimits =
    ::testing::AddGlobalTestEnvironment(new RaisedLimitsEnvironment);

}  // namespace

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

bool in_private_keyring_session() {
  const char* flag = std::getenv("TOVI_REAL_KEYRING_TEST");
  return flag && std::string(flag) == "1";
}

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& parent) {
  std::string templ = (parent / "tovi-test-XXXXXX").string();
  // Replaces the six X in templ in place, so templ holds the real path only after this call.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
    // is_directory follows links, so links are excluded lest the change reach a folder outside the
    // tree. The iterator enters a folder on increment, after its permissions were widened here.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

namespace {

// Merges the changes over this process's environment. The map gives each name one entry, and
// kUnset removes a variable instead of setting it.
std::vector<std::string> build_env(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first equals sign: A=b=c gives the name A and the value b=c.
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v == kUnset)
      env.erase(k);
    else
      env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

struct Spawned {
  pid_t pid;
  int in_fd, out_fd, err_fd;
};

// Starts argv with its three standard streams on pipes; the caller owns the returned descriptors
// and must reap the pid. The pipe ends are close-on-exec, so of them the child keeps just the
// copies made by dup2.
Spawned spawn(const std::vector<std::string>& argv, const EnvChanges& changes) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = build_env(changes);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held the write ends, reading the outputs would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // posix_spawnp returns its error code, so rc and not errno names the cause.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error(std::string("spawn failed: ") + strerror(rc));
  }
  return {pid, in[1], out[0], err[0]};
}

void fill_status(ProcessResult& r, int status) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

// Pumps input to the child and collects both outputs until both close or the deadline.
void pump(int in_fd, const std::string& input, int out_fd, int err_fd, std::string& out, std::string& err,
          std::chrono::steady_clock::time_point deadline) {
  size_t written = 0;
  // With nothing to send, closing at once gives the child end of file. finish passes -1, having
  // closed the input itself.
  if (input.empty() && in_fd >= 0) {
    close(in_fd);
    in_fd = -1;
  }
  // A blocking write of more than the pipe holds could deadlock with a child that is itself
  // blocked on its output.
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd fds[3];
    int n = 0;
    // Open descriptors are packed at the front of fds, so positions vary: with the input closed,
    // output sits at 0 and errors at 1.
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (in_fd >= 0) {
      in_slot = n;
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    if (out_fd >= 0) {
      out_slot = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      err_slot = n;
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (poll(fds, n, static_cast<int>(std::min<long long>(left, 1000))) < 0) continue;
    if (in_slot >= 0 && fds[in_slot].revents) {
      ssize_t w = write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // An error such as EPIPE means the child takes no more input: the rest is dropped, and its
      // output is still collected.
      if (w < 0 && errno != EAGAIN) written = input.size();
      if (written >= input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    // Any event counts, since a hang-up may arrive without POLLIN; the read then returns 0 and the
    // descriptor is closed.
    auto drain = [&](int slot, int& fd, std::string& sink) {
      if (slot < 0 || !fds[slot].revents) return;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0)
        sink.append(buf, static_cast<size_t>(r));
      else {
        close(fd);
        fd = -1;
      }
    };
    drain(out_slot, out_fd, out);
    drain(err_slot, err_fd, err);
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
}

// Checks every 5 ms so that the deadline can be enforced. A child killed here ends with SIGKILL,
// which is how a timeout shows in ProcessResult.
int wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return status;
    }
    usleep(5000);
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& input,
                          int timeout_seconds) {
  // Applies to the whole process; without it, writing to a child that has exited would kill the
  // test program.
  signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  Spawned s = spawn(argv, env);
  ProcessResult r;
  pump(s.in_fd, input, s.out_fd, s.err_fd, r.out, r.err, deadline);
  fill_status(r, wait_until(s.pid, deadline));
  return r;
}

EnvChanges core_env(const fs::path& data) {
  return {{"TOVI_DATA_DIR", data.string()},
          {"TOVI_RESOURCES", (data / "resources").string()},
          {"TOVI_DIAGNOSTICS_DIR", (data / ".diagnostics").string()}};
}

ProcessResult run_core(const fs::path& data, const std::vector<std::string>& args, const std::string& input,
                       EnvChanges env) {
  EnvChanges merged = core_env(data);
  // The caller's entries win over the defaults.
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> argv{TOVI_CORE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, merged, input);
}

CoreSession::CoreSession(const fs::path& data, EnvChanges env, std::vector<std::string> args, const std::string& exe) {
  signal(SIGPIPE, SIG_IGN);
  EnvChanges merged = core_env(data);
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  Spawned s = spawn(argv, merged);
  pid_ = s.pid;
  in_fd_ = s.in_fd;
  out_fd_ = s.out_fd;
  err_fd_ = s.err_fd;
  // read_line reads errors until nothing is left, which would hang on a blocking descriptor.
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

// Kills a child that finish has not reaped; finish sets pid_ and the descriptors to -1, so nothing
// is released twice.
CoreSession::~CoreSession() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_})
    if (fd >= 0) close(fd);
}

// Loops because a write may take only part of the bytes. Errors other than an interruption end it
// without a report.
void CoreSession::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (w <= 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(w);
  }
}

// Returns the next line without its line feed. Empty text can mean a blank line, a timeout or the
// end of output. Bytes beyond the line stay in buffered_ for the next call or for finish.
std::string CoreSession::read_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Keep standard error drained so the child never blocks on it.
    ssize_t e;
    while ((e = read(err_fd_, buf, sizeof buf)) > 0) err_text_.append(buf, static_cast<size_t>(e));
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || out_fd_ < 0) return {};
    pollfd p{out_fd_, POLLIN, 0};
    // Waits at most 200 ms at a time, so that errors are drained again while no output comes.
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) continue;
    ssize_t r = read(out_fd_, buf, sizeof buf);
    if (r <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      return {};
    }
    buffered_.append(buf, static_cast<size_t>(r));
  }
}

// Closes the child's input, then gathers the remaining output and the exit status. Text already
// buffered goes first to keep the order, and lines that read_line returned are not repeated.
ProcessResult CoreSession::finish(int timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  ProcessResult r;
  r.out = buffered_;
  buffered_.clear();
  r.err = err_text_;
  fcntl(err_fd_, F_SETFL, 0);
  int in = in_fd_;
  in_fd_ = -1;
  close(in);
  pump(-1, "", out_fd_, err_fd_, r.out, r.err, deadline);
  // pump has closed both descriptors, so the destructor must not close them again.
  out_fd_ = err_fd_ = -1;
  fill_status(r, wait_until(pid_, deadline));
  pid_ = -1;
  return r;
}

}  // namespace tovi::test

#include <cstdlib>

#include "core/runtime/schema.h"

namespace tovi::test {

// Opens the library under data, creating it if needed, and applies the schema; a failed database
// step throws. The two variables are set for the whole process and outlast the returned state, so
// a later call with another folder redirects them.
AppState open_test_library(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  setenv("TOVI_DATA_DIR", data.c_str(), 1);
  setenv("TOVI_RESOURCES", (data / "resources").c_str(), 1);
  auto conn = open_database((data / "library.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 20000);
  if (!conn) throw std::runtime_error(conn.error().joined());
  if (auto st = exec_batch(*conn, "PRAGMA journal_mode=WAL;"); !st) throw std::runtime_error(st.error().joined());
  if (auto st = apply_library_schema(*conn); !st) throw std::runtime_error(st.error().joined());
  return AppState{data, data / "resources", std::move(conn).value()};
}

}  // namespace tovi::test
