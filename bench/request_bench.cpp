// Request-line throughput of a real tovi-core service, side by side with a
// minimal echo program on the same kind of pipes (one thread reading lines
// and writing one reply line each), and the time of seeding a large
// synthetic library. Prints min and median over the rounds; asserts
// nothing.
//
//   build/bench/request_bench [requests] [seed-count] [rounds]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// The yardstick: a child process that answers every line with one short
// line, reading and writing the pipes directly.
class Echo {
 public:
  Echo() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) tovi::bench::fail("pipe", std::strerror(errno));
    pid_ = fork();
    if (pid_ == 0) {
      ::close(in[1]);
      ::close(out[0]);
      char buf[65536];
      std::string reply;
      for (;;) {
        const ssize_t n = ::read(in[0], buf, sizeof buf);
        if (n <= 0) _exit(0);
        reply.clear();
        for (ssize_t i = 0; i < n; ++i)
          if (buf[i] == '\n') reply += "{\"id\":0,\"result\":\"x\"}\n";
        if (!reply.empty() && ::write(out[1], reply.data(), reply.size()) < 0) _exit(1);
      }
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Echo() {
    ::close(to_);
    ::close(from_);
    int status;
    waitpid(pid_, &status, 0);
  }
  Line line() {
    return {[this](const std::string& bytes) {
              if (::write(to_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                tovi::bench::fail("echo", "short write");
            },
            [this]() {
              for (;;) {
                if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
                  std::string line = buffered_.substr(0, nl);
                  buffered_.erase(0, nl + 1);
                  return line;
                }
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
};

struct Figures {
  std::vector<double> rates;
  void print(const char* label) {
    std::sort(rates.begin(), rates.end());
    std::printf("%-42s min %9.0f  median %9.0f req/s\n", label, rates.front(), rates[rates.size() / 2]);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int seed = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  std::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  Figures echo_one, core_one, echo_many, core_many, writer_many;
  {
    CoreSession core(dir.path());
    core.send_line(R"({"id":0,"method":"version"})");
    core.read_line();
    const Line core_io{[&](const std::string& bytes) { core.send(bytes); }, [&] { return core.read_line(); }};
    Echo echo;
    const Line echo_io = echo.line();
    for (int r = 0; r < rounds; ++r) {
      echo_one.rates.push_back(pipelined(echo_io, "version", requests / 4, 1));
      core_one.rates.push_back(pipelined(core_io, "version", requests / 4, 1));
      echo_many.rates.push_back(pipelined(echo_io, "version", requests, 64));
      core_many.rates.push_back(pipelined(core_io, "version", requests, 64));
      writer_many.rates.push_back(pipelined(core_io, "systemPermissions", requests, 64));
    }
    core.finish();
  }
  echo_one.print("echo program, one at a time:");
  core_one.print("version, one at a time:");
  std::printf("  one at a time, echo/service (median):    %.2fx\n",
              echo_one.rates[echo_one.rates.size() / 2] / core_one.rates[core_one.rates.size() / 2]);
  echo_many.print("echo program, 64 in flight:");
  core_many.print("version, 64 in flight (4 read workers):");
  writer_many.print("systemPermissions, 64 in flight (writer):");
  if (seed > 0) {
    TempDir seeded;
    const auto start = Clock::now();
    auto r = run_core(seeded.path(), {"--bench-seed", std::to_string(seed)});
    std::printf("--bench-seed %d: %.2f s (%s)\n", seed, seconds_since(start), r.exit_code == 0 ? "ok" : r.err.c_str());
  }
  return 0;
}
