// The upkeep of an unchanged library after a service start, in CPU time:
// a tovi-core service is started on a library whose watched folder holds
// `files` unchanged media files, and its user plus system time (read from
// /proc/<pid>/stat, which load on the machine does not inflate as it does
// wall time) is followed until it stops growing. The figure is set against
// the CPU time of one `find <folder> -printf '%p %s %T@\n'`. Prints figures
// for every round, then min and median; asserts nothing.
//
// The start's upkeep ends when no thread of the service grows by 20 ms over
// 35 s; "then" is the CPU a minute of its live threads after that.
//
//   build/bench/upkeep_bench [folder=/work/bench-data/quiet/sql] [files=100000] [rounds=3] [cores]
//
// `cores` is a comma-separated list of tovi-core programs (default: this
// build's); each round runs every one of them in turn on the same library,
// so that builds are compared side by side under the same load.
//
// The library is made once in `folder` (rows and previews written directly,
// as an add leaves them, and its checksums taken) and kept for later runs.
// Its first start also runs the one-time upkeep of a library new to the
// service (prompt metadata, the search index); the later rounds show the
// upkeep of every start.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/watched_library.h"
#include "core/runtime/checksums.h"
#include "core/runtime/file_ownership.h"
#include "tests/support/test_support.h"

using namespace tovi;
using namespace tovi::test;
using namespace tovi::bench;
namespace fs = std::filesystem;

namespace {

// What a library that has run a while has done already: its files
// registered and their checksums taken (the service hashes one file every
// 80 ms, hours of work for a fresh library of this size).
void settle_library(const fs::path& root) {
  AppState state = open_test_library(root / "lib");
  if (auto st = backfill_asset_files(state); !st)
    std::printf("  (file registration: %s)\n", st.error().joined().c_str());
  long hashed = 0;
  for (;;) {
    auto more = verify_media(state);
    if (!more || !*more) break;
    ++hashed;
  }
  if (hashed > 0) std::printf("checksums taken of %ld files\n", hashed);
}

double load_average() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// User plus system seconds of a live process.
double process_cpu(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size() && fields.size() < 15) {
    const size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 13) return -1;
  // Fields 14 and 15 of the line; the list starts at field 3.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of one find over the folder, output thrown away.
double find_cpu(const fs::path& folder) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    execl("/usr/bin/find", "find", folder.c_str(), "-printf", "%p %s %T@\n", nullptr);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Nanoseconds on the CPU of each live thread of a process, by thread id
// (the scheduler's own count, not sampled in ticks).
std::vector<std::pair<long, double>> thread_cpu(pid_t pid) {
  std::vector<std::pair<long, double>> threads;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    double ns = 0;
    if (FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r")) {
      if (std::fscanf(f, "%lf", &ns) != 1) ns = 0;
      std::fclose(f);
    }
    threads.emplace_back(std::atol(task.path().filename().c_str()), ns / 1e9);
  }
  std::sort(threads.begin(), threads.end());
  return threads;
}

// The most any one thread grew from `before` to `now` (a thread new since
// counts from nothing).
double largest_growth(const std::vector<std::pair<long, double>>& before,
                      const std::vector<std::pair<long, double>>& now) {
  double largest = 0;
  for (const auto& [tid, cpu] : now) {
    auto was = std::lower_bound(before.begin(), before.end(), std::make_pair(tid, -1.0));
    const double from = was != before.end() && was->first == tid ? was->second : 0;
    largest = std::max(largest, cpu - from);
  }
  return largest;
}

double total(const std::vector<std::pair<long, double>>& threads) {
  double sum = 0;
  for (const auto& t : threads) sum += t.second;
  return sum;
}

struct Round {
  double find_s = 0;
  double first_answer_s = 0;   // wall time to the first reply
  double cpu_at_answer_s = 0;  // CPU spent by then
  double cpu_quiet_s = 0;      // CPU when it stopped growing
  double quiet_after_s = 0;    // wall time until then
  double idle_ms_per_min = 0;  // CPU growth per minute once quiet
  double load = 0;
};

// Quiet: no thread grew by 20 ms of CPU or more over a window longer than
// two maintenance rounds. Per thread, so that the idle polls of the
// service's queues (a few milliseconds a minute each, more on a loaded
// machine) do not add up to a start that never ends; whatever a start does
// runs on one thread at a time.
constexpr double kQuietWindowS = 35;
constexpr double kQuietGrowthS = 0.02;

// A service on the library: requests through a pipe, its first answer read
// from another, standard error kept in a file beside the library so that it
// never blocks on a full pipe.
struct Service {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;

  Service(const std::string& exe, const fs::path& lib) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const std::string err_path = (lib.parent_path() / "service.err").string();
    pid = fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      ::setenv("TOVI_DATA_DIR", lib.c_str(), 1);
      ::setenv("TOVI_RESOURCES", fs::path(TOVI_CORE_EXE).parent_path().c_str(), 1);
      ::setenv("TOVI_DIAGNOSTICS_DIR", (lib / ".diagnostics").c_str(), 1);
      execl(exe.c_str(), exe.c_str(), nullptr);
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_fd = in[1];
    out_fd = out[0];
  }
  ~Service() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
  }
  // The first line the service answers, empty when it ends first.
  std::string first_line(const std::string& request) {
    const std::string line = request + "\n";
    if (::write(in_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    std::string got;
    char c = 0;
    while (::read(out_fd, &c, 1) == 1 && c != '\n') got += c;
    return got;
  }
};

Round one_round(const fs::path& root, const std::string& exe) {
  Round r;
  r.load = load_average();
  r.find_s = find_cpu(root / "watched");
  const auto start = std::chrono::steady_clock::now();
  Service core(exe, root / "lib");
  const std::string reply = core.first_line("{\"id\":1,\"method\":\"version\"}");
  r.first_answer_s = seconds_since(start);
  r.cpu_at_answer_s = process_cpu(core.pid);
  if (reply.empty()) std::printf("  (no answer to the first request)\n");
  struct Sample {
    double at, cpu;
    std::vector<std::pair<long, double>> threads;
  };
  std::vector<Sample> samples;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    samples.push_back({seconds_since(start), process_cpu(core.pid), thread_cpu(core.pid)});
    const Sample& now = samples.back();
    auto window =
        std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return now.at - s.at <= kQuietWindowS; });
    if (window != samples.begin()) {
      const Sample& before = *(window - 1);
      if (largest_growth(before.threads, now.threads) < kQuietGrowthS) {
        r.cpu_quiet_s = before.cpu;
        r.quiet_after_s = before.at;
        // The live threads' own count: ticks of 10 ms would round it.
        r.idle_ms_per_min = (total(now.threads) - total(before.threads)) * 1000 * 60 / (now.at - before.at);
        break;
      }
    }
    if (now.at > 900) {
      std::printf("  (still busy after 900 s)\n");
      r.cpu_quiet_s = now.cpu;
      r.quiet_after_s = now.at;
      break;
    }
  }
  r.load = (r.load + load_average()) / 2;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path("/work/bench-data/quiet/sql");
  const int count = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (!fs::exists(root / "lib/library.db")) {
    std::printf("making a library of %d files in %s\n", count, root.c_str());
    build_watched_library(root, count, [](int i) { return noise(200 + i % 700, i); });
  }
  settle_library(root);
  std::printf("unchanged watched folder of %d files, %u cores\n", count, std::thread::hardware_concurrency());
  (void)find_cpu(root / "watched");  // the folder in the page cache for every round alike
  std::vector<std::string> cores;
  for (std::string list = argc > 4 ? argv[4] : TOVI_CORE_EXE; !list.empty();) {
    const size_t comma = list.find(',');
    cores.push_back(list.substr(0, comma));
    list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
  }
  struct Figures {
    std::vector<double> ratios, after_start, finds, answers;
  };
  std::vector<Figures> figures(cores.size());
  for (int i = 0; i < rounds; ++i) {
    for (size_t c = 0; c < cores.size(); ++c) {
      const Round r = one_round(root, cores[c]);
      const double upkeep = r.cpu_quiet_s - r.cpu_at_answer_s;
      std::printf(
          "round %d, %s: load %.1f; find %.3f s CPU; service: first answer after %.2f s (%.3f s CPU), quiet after "
          "%.0f s at %.3f s CPU, upkeep after the answer %.3f s CPU = %.2fx find; then %.1f ms CPU a minute\n",
          i + 1, cores[c].c_str(), r.load, r.find_s, r.first_answer_s, r.cpu_at_answer_s, r.quiet_after_s,
          r.cpu_quiet_s, upkeep, upkeep / r.find_s, r.idle_ms_per_min);
      figures[c].ratios.push_back(upkeep / r.find_s);
      figures[c].after_start.push_back(upkeep);
      figures[c].finds.push_back(r.find_s);
      figures[c].answers.push_back(r.first_answer_s);
    }
  }
  for (size_t c = 0; c < cores.size(); ++c) {
    const Figures& f = figures[c];
    std::printf(
        "%s: upkeep/find: min %.2fx, median %.2fx; upkeep CPU min %.3f s, median %.3f s; find CPU min %.3f s, "
        "median %.3f s; first answer min %.2f s, median %.2f s\n",
        cores[c].c_str(), *std::min_element(f.ratios.begin(), f.ratios.end()), median(f.ratios),
        *std::min_element(f.after_start.begin(), f.after_start.end()), median(f.after_start),
        *std::min_element(f.finds.begin(), f.finds.end()), median(f.finds),
        *std::min_element(f.answers.begin(), f.answers.end()), median(f.answers));
  }
  return 0;
}
