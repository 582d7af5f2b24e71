// Request-line throughput of a real tovi-core service, side by side with a
// minimal echo program on the same kind of pipes (one thread reading lines
// and writing one reply line each), and the time of seeding a large
// synthetic library. Prints min and median over the rounds; asserts
// nothing. Both children are spoken to by the same client code.
//
// TOVI_BENCH_OTHER_CORE names a second tovi-core build (an older one, say)
// to measure in the same rounds beside this one.
//
//   [TOVI_BENCH_OTHER_CORE=other/tovi-core] build/bench/request_bench [requests] [seed-count] [rounds]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/test_support.h"

using namespace tovi::test;
using Clock = std::chrono::steady_clock;

namespace {

using tovi::bench::seconds_since;

// Both ends of a conversation: lines go out, reply lines come back.
struct Line {
  std::function<void(const std::string&)> send;
  std::function<std::string()> read_line;
};

// Sends `count` requests keeping up to `window` in flight; answers req/s.
double pipelined(const Line& io, const std::string& method, int count, int window) {
  const auto start = Clock::now();
  int sent = 0, received = 0;
  while (received < count) {
    std::string batch;
    while (sent < count && sent - received < window) {
      batch += "{\"id\":" + std::to_string(sent++) + ",\"method\":\"" + method + "\"}\n";
    }
    if (!batch.empty()) io.send(batch);
    if (io.read_line().empty()) {
      std::fprintf(stderr, "service stopped answering\n");
      std::exit(1);
    }
    ++received;
  }
  return count / seconds_since(start);
}

// A child process on two pipes, spoken to with plain reads and writes: the
// same client code measures the echo program and the service, so neither
// pays for the other's way of reading.
class Child {
 public:
  // The yardstick: answers every line with one short line, reading and
  // writing the pipes directly on one thread.
  static void echo_main(int in_fd, int out_fd) {
    char buf[65536];
    std::string reply;
    for (;;) {
      const ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n <= 0) _exit(0);
      reply.clear();
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '\n') reply += "{\"id\":0,\"result\":\"x\"}\n";
      if (!reply.empty() && ::write(out_fd, reply.data(), reply.size()) < 0) _exit(1);
    }
  }

  // Runs `body` in a forked child with the pipes as its standard input and
  // output; `err_path` (when given) takes its standard error.
  Child(const std::function<void(int, int)>& body, const std::string& err_path = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) tovi::bench::fail("pipe", std::strerror(errno));
    pid_ = fork();
    if (pid_ < 0) tovi::bench::fail("fork", std::strerror(errno));
    if (pid_ == 0) {
      // Only its own pipes stay open in the child: a pipe end of another
      // child held here would keep that child's input from ever ending.
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (!err_path.empty()) {
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
      }
      ::close_range(3, ~0U, 0);
      body(0, 1);
      _exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    ::close(to_);
    ::close(from_);
    int status;
    waitpid(pid_, &status, 0);
  }
  Line line() {
    return {[this](const std::string& bytes) {
              if (::write(to_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                tovi::bench::fail("child", "short write");
            },
            [this]() {
              for (;;) {
                if (const auto nl = buffered_.find('\n', scanned_); nl != std::string::npos) {
                  std::string line = buffered_.substr(0, nl);
                  buffered_.erase(0, nl + 1);
                  scanned_ = 0;
                  return line;
                }
                scanned_ = buffered_.size();
                char buf[65536];
                const ssize_t n = ::read(from_, buf, sizeof buf);
                if (n <= 0) return std::string();
                buffered_.append(buf, static_cast<size_t>(n));
              }
            }};
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffered_;
  size_t scanned_ = 0;
};

struct Figures {
  std::vector<double> rates;
  double median() const {
    std::vector<double> sorted = rates;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  void print(const std::string& label) const {
    std::printf("%-46s min %9.0f  median %9.0f req/s\n", label.c_str(), *std::min_element(rates.begin(), rates.end()),
                median());
  }
};

// echo rate / service rate of each round: the two run back to back, so a
// round's ratio sees one load even when the load moves between rounds.
void print_ratios(const std::string& label, const Figures& echo, const Figures& core) {
  Figures ratios;
  for (size_t i = 0; i < echo.rates.size(); ++i) ratios.rates.push_back(echo.rates[i] / core.rates[i]);
  std::printf("%-46s min %9.2fx median %8.2fx\n", label.c_str(),
              *std::min_element(ratios.rates.begin(), ratios.rates.end()), ratios.median());
}

// One tovi-core build under test and its figures.
struct Build {
  std::string exe;
  std::string name;
  Figures one, many, writer_many;
};

// tovi-core in service mode on a library folder, in place of the child
// (whose standard input and output are already its pipes).
void exec_core(const std::string& exe, const std::filesystem::path& data) {
  for (const auto& [key, value] : core_env(data)) ::setenv(key.c_str(), value.c_str(), 1);
  ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
  std::fprintf(stderr, "exec %s: %s\n", exe.c_str(), std::strerror(errno));
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int seed = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<Build> builds{{TOVI_CORE_EXE, "this build", {}, {}, {}}};
  if (const char* other = std::getenv("TOVI_BENCH_OTHER_CORE"); other && *other)
    builds.push_back({other, "other build", {}, {}, {}});
  std::vector<Figures> echo_one(builds.size());  // the echo rounds beside each build's
  Figures echo_many;
  {
    std::vector<TempDir> dirs(builds.size());
    std::vector<std::unique_ptr<Child>> cores;
    std::vector<Line> core_io;
    for (size_t b = 0; b < builds.size(); ++b) {
      const auto data = dirs[b].path();
      cores.push_back(std::make_unique<Child>([&, b, data](int, int) { exec_core(builds[b].exe, data); },
                                              (data / "core-stderr.txt").string()));
      core_io.push_back(cores.back()->line());
      core_io.back().send("{\"id\":0,\"method\":\"version\"}\n");
      if (core_io.back().read_line().empty()) tovi::bench::fail(builds[b].exe, read_file(data / "core-stderr.txt"));
    }
    Child echo(Child::echo_main);
    const Line echo_io = echo.line();
    for (int r = 0; r < rounds; ++r) {
      // Each build's one-at-a-time round right after an echo round, so each
      // ratio compares rates taken under the same load; the builds take
      // turns at going first.
      echo_many.rates.push_back(pipelined(echo_io, "version", requests, 64));
      for (size_t i = 0; i < builds.size(); ++i) {
        const size_t b = (i + r) % builds.size();
        echo_one[b].rates.push_back(pipelined(echo_io, "version", requests / 4, 1));
        builds[b].one.rates.push_back(pipelined(core_io[b], "version", requests / 4, 1));
        builds[b].many.rates.push_back(pipelined(core_io[b], "version", requests, 64));
        builds[b].writer_many.rates.push_back(pipelined(core_io[b], "systemPermissions", requests, 64));
      }
    }
  }
  Figures all_echo_one;
  for (const Figures& f : echo_one) all_echo_one.rates.insert(all_echo_one.rates.end(), f.rates.begin(), f.rates.end());
  all_echo_one.print("echo program, one at a time:");
  for (size_t b = 0; b < builds.size(); ++b) {
    builds[b].one.print("version, one at a time (" + builds[b].name + "):");
    print_ratios("  echo/service, round by round (" + builds[b].name + "):", echo_one[b], builds[b].one);
  }
  echo_many.print("echo program, 64 in flight:");
  for (const Build& build : builds) {
    build.many.print("version, 64 in flight (" + build.name + "):");
    build.writer_many.print("systemPermissions, 64 in flight (" + build.name + "):");
  }
  if (seed > 0) {
    TempDir seeded;
    const auto start = Clock::now();
    auto r = run_core(seeded.path(), {"--bench-seed", std::to_string(seed)});
    std::printf("--bench-seed %d: %.2f s (%s)\n", seed, seconds_since(start), r.exit_code == 0 ? "ok" : r.err.c_str());
  }
  return 0;
}
