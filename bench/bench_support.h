// What every benchmark program uses: a clock reading in milliseconds or
// seconds, a stop with a message when a step of its set-up fails, a
// library seeded with synthetic assets, and a child process (a tovi-core
// service, say) spoken to over two pipes.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace tovi::bench {

// The first three figures of /proc/loadavg: the load a run was measured at.
inline std::string load_average() {
  std::string text = tovi::test::read_file("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] inline void fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// Bytes that do not compress or repeat, as model weights do not.
inline std::string noise(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(x >> (8 * b));
  }
  return bytes;
}

// `count` synthetic assets in the library at `folder`, written by
// tovi-core --bench-seed; the seconds that took.
inline double bench_seed(const std::filesystem::path& folder, long count) {
  const auto start = std::chrono::steady_clock::now();
  auto r =
      test::run_process({TOVI_CORE_EXE, "--bench-seed", std::to_string(count)}, test::core_env(folder), "", 24 * 3600);
  if (r.exit_code != 0) fail("--bench-seed", r.err);
  return seconds_since(start);
}

// Runs `body` for each count of the comma-separated list in argv[1]
// (`fallback` without one) on a library folder: <argv[2]>/<count>, kept for
// the next run, or a temporary folder dropped afterwards.
inline void for_each_count(int argc, char** argv, const char* fallback,
                           const std::function<void(long, const std::filesystem::path&)>& body) {
  std::stringstream list(argc > 1 ? argv[1] : fallback);
  for (std::string item; std::getline(list, item, ',');) {
    const long count = std::atol(item.c_str());
    if (count <= 0) fail("count", "must be positive");
    std::unique_ptr<test::TempDir> temp;
    std::filesystem::path folder;
    if (argc > 2) {
      folder = std::filesystem::path(argv[2]) / std::to_string(count);
    } else {
      temp = std::make_unique<test::TempDir>();
      folder = temp->path();
    }
    body(count, folder);
  }
}

// A child process on two pipes, its standard input and output, spoken to
// with plain reads and writes: every benchmark measures its services (and
// any yardstick beside them) through the same client code, so none pays
// for another's way of reading.
class PipeChild {
 public:
  // Runs `body` in a forked child with the pipes as its standard input and
  // output (it exits when `body` returns); its standard error goes to
  // `err_path`, or nowhere when that is empty.
  explicit PipeChild(const std::function<void()>& body, const std::string& err_path = {}) {
    // A child that ended fails the next write instead of ending the bench.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe", std::strerror(errno));
    pid_ = ::fork();
    if (pid_ < 0) fail("fork", std::strerror(errno));
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = err_path.empty() ? ::open("/dev/null", O_WRONLY)
                                       : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, 2);
      // Only its own pipes stay open in the child: a pipe end of another
      // child held here would keep that child's input from ever ending.
      ::close_range(3, ~0U, 0);
      body();
      _exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  PipeChild(const PipeChild&) = delete;
  PipeChild& operator=(const PipeChild&) = delete;
  // Ends its input and waits for it to exit.
  ~PipeChild() {
    ::close(to_);
    ::close(from_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  pid_t pid() const { return pid_; }

  // Raw bytes, no line feed added.
  void send(std::string_view bytes) {
    if (::write(to_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("child", "short write");
  }
  void send_line(const std::string& line) { send(line + "\n"); }

  // Takes up to `most` whole lines without copying them out, reading once
  // when none is buffered; answers how many, 0 once the child's output has
  // ended. A client keeping many requests in flight counts its replies
  // this way: one read for as many as came together, and no string made
  // a line. An empty line is no reply and stops the benchmark.
  size_t take_lines(size_t most) {
    for (;;) {
      size_t taken = 0;
      while (taken < most) {
        const char* base = buffered_.data();
        const void* nl = std::memchr(base + scanned_, '\n', buffered_.size() - scanned_);
        if (nl == nullptr) {
          scanned_ = buffered_.size();
          break;
        }
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        if (at == start_) fail("child", "an empty reply line");
        start_ = scanned_ = at + 1;
        ++taken;
      }
      if (taken > 0) return taken;
      if (!read_more()) return 0;
    }
  }

  // Reads at most `chunk_bytes` at a time, pausing `pause` before each
  // read: a client that takes a large reply slowly.
  void pace_reads(size_t chunk_bytes, std::chrono::microseconds pause) {
    chunk_.assign(chunk_bytes, 0);
    pause_ = pause;
  }

  // The next line without its line feed; empty once the child's output
  // has ended.
  std::string read_line() {
    for (;;) {
      if (const auto nl = buffered_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffered_.substr(start_, nl - start_);
        start_ = scanned_ = nl + 1;
        return line;
      }
      if (!read_more()) return std::string();
    }
  }

 private:
  // What is left is part of one line: moved to the front before more
  // comes, so the buffer holds no more than the longest line and a read.
  // False once the child's output has ended.
  bool read_more() {
    buffered_.erase(0, start_);
    start_ = 0;
    scanned_ = buffered_.size();
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    const ssize_t n = ::read(from_, chunk_.data(), chunk_.size());
    if (n <= 0) return false;
    buffered_.append(chunk_.data(), static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffered_;
  size_t start_ = 0;    // where the next line begins
  size_t scanned_ = 0;  // where no line feed was found before
  std::vector<char> chunk_ = std::vector<char>(size_t{1} << 20);
  std::chrono::microseconds pause_{0};
};

// tovi-core in service mode on the library folder `data`, in place of the
// calling process (a PipeChild's body, whose pipes it then speaks on).
[[noreturn]] inline void exec_core(const std::string& exe, const std::filesystem::path& data) {
  for (const auto& [key, value] : test::core_env(data)) ::setenv(key.c_str(), value.c_str(), 1);
  ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
  std::fprintf(stderr, "exec %s: %s\n", exe.c_str(), std::strerror(errno));
  _exit(127);
}

}  // namespace tovi::bench
