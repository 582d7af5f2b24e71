// Request-line throughput of a real tovi-core service, side by side with a
// minimal echo program on the same kind of pipes (one thread reading lines
// and writing one reply line each), and the time of seeding a large
// synthetic library. Prints min and median over the rounds; asserts
// nothing. Both children are spoken to by the same client code.
//
// Each round also sends a long run of `sustained` `version` requests with
// 64 in flight and reports it slice by slice (a tenth of the run each),
// with the service's CPU time per request read from /proc/<pid>/stat and
// its resident memory, so that a cost growing over the run shows beside
// the short burst's. The echo program gets the same long run, the ceiling
// the client and the pipes leave to the services.
//
// TOVI_BENCH_OTHER_CORE names a second tovi-core build (an older one, say)
// to measure in the same rounds beside this one.
//
//   [TOVI_BENCH_OTHER_CORE=other/tovi-core] build/bench/request_bench [requests] [seed-count] [rounds] [sustained]
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/test_support.h"

using namespace tovi::test;
using Clock = std::chrono::steady_clock;

namespace {

using tovi::bench::exec_core;
using tovi::bench::load_average;
using tovi::bench::PipeChild;
using tovi::bench::seconds_since;

// Appends one request line for `method` under the id `id`.
void append_request(std::string& out, std::string_view method, int id) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out += "{\"id\":";
  out.append(digits, end);
  out += ",\"method\":\"";
  out += method;
  out += "\"}\n";
}

// Sends `count` requests keeping up to `window` in flight; answers req/s.
// `at_slice` (when given) is called after every `slice` replies.
//
// Every read brings all the replies that came together; the requests that
// take their places go out in one write. Writing one request a reply was
// most of this client's own cost (a system call and a wake-up of the
// other side each), which bounded the echo program as much as the
// services. The window is topped up after every read, so up to `window`
// stay in flight as before.
double pipelined(PipeChild& io, std::string_view method, int count, int window, int slice = 0,
                 const std::function<void()>& at_slice = {}) {
  const auto start = Clock::now();
  int sent = 0, received = 0;
  std::string batch;
  while (received < count) {
    batch.clear();
    while (sent < count && sent - received < window) append_request(batch, method, sent++);
    if (!batch.empty()) io.send(batch);
    // Never past the next slice's end, so each slice counts its own replies.
    int most = count - received;
    if (at_slice) most = std::min(most, slice - received % slice);
    const size_t taken = io.take_lines(static_cast<size_t>(most));
    if (taken == 0) {
      std::fprintf(stderr, "service stopped answering\n");
      std::exit(1);
    }
    received += static_cast<int>(taken);
    if (at_slice && received % slice == 0) at_slice();
  }
  return count / seconds_since(start);
}

// A process's user plus system CPU time so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may
  // hold spaces: state is the third field, utime the 14th, stime the 15th.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) tovi::bench::fail("/proc/<pid>/stat", "unreadable");
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's resident memory in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The yardstick: answers every line with one short line, reading and
// writing its standard input and output directly on one thread.
void echo_main() {
  char buf[65536];
  std::string reply;
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) _exit(0);
    reply.clear();
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == '\n') reply += "{\"id\":0,\"result\":\"x\"}\n";
    if (!reply.empty() && ::write(1, reply.data(), reply.size()) < 0) _exit(1);
  }
}

struct Figures {
  std::vector<double> rates;
  double min() const { return *std::min_element(rates.begin(), rates.end()); }
  double median() const {
    std::vector<double> sorted = rates;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  void print(const std::string& label) const {
    std::printf("%-46s min %9.0f  median %9.0f req/s\n", label.c_str(), min(), median());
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

// The service's CPU time per request in µs over a stretch of requests.
struct CpuMeter {
  pid_t pid;
  double cpu = cpu_seconds(pid);
  double per_request_us(int requests) {
    const double now = cpu_seconds(pid);
    return (now - std::exchange(cpu, now)) * 1e6 / requests;
  }
};

// A long run slice by slice: each slice's rate, the service's CPU per
// request and its resident memory at the slice's end, one entry a round.
struct Slices {
  std::vector<Figures> rate, cpu_us, rss_kib;
};

// One tovi-core build under test and its figures.
struct Build {
  std::string exe;
  std::string name;
  Figures one, many, writer_many;
  Figures many_cpu_us, sustained, sustained_cpu_us;
  Slices slices;
};

// `count` `version` requests with 64 in flight, measured in tenths.
void sustained_run(PipeChild& io, pid_t pid, int count, Build& build) {
  const int slice = std::max(1, count / 10);
  if (build.slices.rate.empty())
    build.slices = {std::vector<Figures>(10), std::vector<Figures>(10), std::vector<Figures>(10)};
  CpuMeter whole{pid};
  CpuMeter meter{pid};
  int index = 0;
  auto slice_start = Clock::now();
  const double rate = pipelined(io, "version", slice * 10, 64, slice, [&] {
    build.slices.rate[index].rates.push_back(slice / seconds_since(slice_start));
    build.slices.cpu_us[index].rates.push_back(meter.per_request_us(slice));
    build.slices.rss_kib[index].rates.push_back(static_cast<double>(resident_kib(pid)));
    ++index;
    slice_start = Clock::now();
  });
  build.sustained.rates.push_back(rate);
  build.sustained_cpu_us.rates.push_back(whole.per_request_us(slice * 10));
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int seed = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  const int sustained = argc > 4 ? std::atoi(argv[4]) : 1000000;
  std::printf("load average before: %s\n", load_average().c_str());
  std::vector<Build> builds{{TOVI_CORE_EXE, "this build"}};
  if (const char* other = std::getenv("TOVI_BENCH_OTHER_CORE"); other && *other)
    builds.push_back({other, "other build"});
  std::vector<Figures> echo_one(builds.size());  // the echo rounds beside each build's
  Figures echo_many;
  Build echo_long{"", "echo program"};  // its sustained runs, for the ceiling beside the builds'
  {
    std::vector<TempDir> dirs(builds.size());
    std::vector<std::unique_ptr<PipeChild>> cores;
    for (size_t b = 0; b < builds.size(); ++b) {
      const auto data = dirs[b].path();
      cores.push_back(std::make_unique<PipeChild>([&, b, data] { exec_core(builds[b].exe, data); },
                                                  (data / "core-stderr.txt").string()));
      cores.back()->send("{\"id\":0,\"method\":\"version\"}\n");
      if (cores.back()->read_line().empty()) tovi::bench::fail(builds[b].exe, read_file(data / "core-stderr.txt"));
    }
    PipeChild echo(echo_main);
    for (int r = 0; r < rounds; ++r) {
      // Each build's one-at-a-time round right after an echo round, so each
      // ratio compares rates taken under the same load; the builds take
      // turns at going first.
      echo_many.rates.push_back(pipelined(echo, "version", requests, 64));
      if (sustained > 0) sustained_run(echo, echo.pid(), sustained, echo_long);
      for (size_t i = 0; i < builds.size(); ++i) {
        const size_t b = (i + r) % builds.size();
        echo_one[b].rates.push_back(pipelined(echo, "version", requests / 4, 1));
        builds[b].one.rates.push_back(pipelined(*cores[b], "version", requests / 4, 1));
        CpuMeter meter{cores[b]->pid()};
        builds[b].many.rates.push_back(pipelined(*cores[b], "version", requests, 64));
        builds[b].many_cpu_us.rates.push_back(meter.per_request_us(requests));
        builds[b].writer_many.rates.push_back(pipelined(*cores[b], "systemPermissions", requests, 64));
        if (sustained > 0) sustained_run(*cores[b], cores[b]->pid(), sustained, builds[b]);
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
    std::printf("  its CPU a request, version 64 in flight:       min %9.2f  median %9.2f us\n",
                build.many_cpu_us.min(), build.many_cpu_us.median());
  }
  if (sustained > 0) {
    std::vector<const Build*> long_runs{&echo_long};
    for (const Build& build : builds) long_runs.push_back(&build);
    for (const Build* run : long_runs) {
      const Build& build = *run;
      std::printf("sustained, %d version requests, 64 in flight (%s):\n", sustained / 10 * 10, build.name.c_str());
      std::printf("  whole run: min %9.0f  median %9.0f req/s, CPU a request min %.2f median %.2f us\n",
                  build.sustained.min(), build.sustained.median(), build.sustained_cpu_us.min(),
                  build.sustained_cpu_us.median());
      std::printf("  slice   req/s min   median   CPU us min  median   VmRSS KiB max\n");
      for (size_t i = 0; i < build.slices.rate.size(); ++i) {
        const Figures& rss = build.slices.rss_kib[i];
        std::printf("  %5zu %11.0f %8.0f %12.2f %7.2f %15.0f\n", i + 1, build.slices.rate[i].min(),
                    build.slices.rate[i].median(), build.slices.cpu_us[i].min(), build.slices.cpu_us[i].median(),
                    *std::max_element(rss.rates.begin(), rss.rates.end()));
      }
    }
  }
  std::printf("load average after: %s\n", load_average().c_str());
  if (seed > 0) {
    TempDir seeded;
    const auto start = Clock::now();
    auto r = run_core(seeded.path(), {"--bench-seed", std::to_string(seed)});
    std::printf("--bench-seed %d: %.2f s (%s)\n", seed, seconds_since(start), r.exit_code == 0 ? "ok" : r.err.c_str());
  }
  return 0;
}
