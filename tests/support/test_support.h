// Test support shared by every test program: temporary folders, running a
// real child process (tovi-core or any program) with its standard streams,
// and an interactive tovi-core session for the request-line service.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovi::test {

// Polls `done` every 20 ms until it holds; false when it never held within
// `limit`, a safety cap far above what any machine needs.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A fresh folder under the system temporary folder, removed with its content.
// Sets an environment variable for one test and puts the old value back.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Whether this run has a real Secret Service of its own: the tests that
// store into it run only under tests/core/runtime/with_keyring.sh, which
// sets TOVI_REAL_KEYRING_TEST=1 in a private D-Bus session.
bool in_private_keyring_session();

struct TempDir {
  TempDir();
  // A scratch folder inside `parent` instead of the usual temporary folder.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, an absent
// optional (std::nullopt is spelled as kUnset) removes it.
inline const char* const kUnset = "\x01unset";
using EnvChanges = std::map<std::string, std::string>;

// Runs a program to its end, feeding `input` to its standard input.
ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env = {},
                          const std::string& input = "", int timeout_seconds = 120);

// tovi-core with the given arguments and TOVI_DATA_DIR / TOVI_RESOURCES set
// to folders of `data` (resources default to data/resources).
ProcessResult run_core(const std::filesystem::path& data, const std::vector<std::string>& args,
                       const std::string& input = "", EnvChanges env = {});

// A tovi-core service kept running: write request lines, read reply lines.
class CoreSession {
 public:
  // `exe` runs another build of tovi-core than this one (a benchmark's
  // earlier build beside it).
  CoreSession(const std::filesystem::path& data, EnvChanges env = {}, std::vector<std::string> args = {},
              const std::string& exe = TOVI_CORE_EXE);
  ~CoreSession();
  CoreSession(const CoreSession&) = delete;
  CoreSession& operator=(const CoreSession&) = delete;

  void send(const std::string& bytes);  // raw bytes, no newline added
  void send_line(const std::string& line) { send(line + "\n"); }
  // The next reply line (without its newline); empty text after the time-out or at end.
  std::string read_line(int timeout_ms = 30000);
  // Closes standard input and waits for the process; returns the rest of its output.
  ProcessResult finish(int timeout_seconds = 60);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string buffered_;
  std::string err_text_;
};

// Environment of tovi-core runs for a data folder.
EnvChanges core_env(const std::filesystem::path& data);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tovi::test

#include "core/runtime/app_state.h"

namespace tovi::test {

// A library at the current schema in `data` (library.db created), opened
// read-write; also points TOVI_DATA_DIR and TOVI_RESOURCES of this process
// at it so that code opening its own states finds the same library.
AppState open_test_library(const std::filesystem::path& data);

}  // namespace tovi::test
