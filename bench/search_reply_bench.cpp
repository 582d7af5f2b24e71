// A text search with many hits through a real service: for each round a
// fresh tovi-core on the library, ten times the same `list` search (which
// answers every hit), timed from writing the request line to reading the
// whole reply line; the service's peak memory (VmHWM) against the reply's
// size, and its resident memory when idle after the ten searches against
// when idle before them. Prints figures; asserts nothing.
//
//   build/bench/search_reply_bench [library-folder] [search-text] [rounds] [tovi-core]
//   build/bench/search_reply_bench --in-process [library-folder] [search-text] [rounds]
//
// In process, the list is called on a read-only connection as a read
// worker calls it, written as text the streamed way and, side by side,
// built as a document and printed.
//
// The folder must hold a library.db (seeded with --bench-seed: its prompts
// repeat four texts, so one word of them hits a quarter of the assets).
// A different tovi-core (another build) may be named to compare with.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/library/asset_list.h"
#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovi::bench::fail;
using tovi::bench::ms_since;

// A status line of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// tovi-core as a service on two pipes, its standard error dropped.
class Service {
 public:
  Service(const std::string& exe, const std::filesystem::path& folder) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe", std::strerror(errno));
    pid_ = fork();
    if (pid_ < 0) fail("fork", std::strerror(errno));
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      for (const auto& [key, value] : tovi::test::core_env(folder)) setenv(key.c_str(), value.c_str(), 1);
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Service() {
    ::close(to_);
    ::close(from_);
    int status;
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    if (::write(to_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("service", "short write");
  }
  // The next reply line without its newline.
  std::string read_line() {
    for (;;) {
      if (const auto nl = buffered_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffered_.size();
      const size_t old = buffered_.size();
      buffered_.resize(old + (size_t{1} << 20));
      const ssize_t n = ::read(from_, buffered_.data() + old, size_t{1} << 20);
      buffered_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) fail("service", "ended before its reply");
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffered_;
  size_t scanned_ = 0;
};

// Resident memory once it stops falling: read every 100 ms until two
// readings a second apart agree within 1 %.
long settled_rss_kb(pid_t pid) {
  long last = status_kb(pid, "VmRSS");
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long now = status_kb(pid, "VmRSS");
    if (std::labs(now - last) * 100 <= last) return now;
    last = now;
  }
  return last;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Round {
  double min_ms = 0, median_ms = 0;
  double peak_mb = 0, reply_mb = 0;
  double idle_before_mb = 0, idle_after_mb = 0;
};

// The two roads of the list in this process, one after the other per round.
int in_process(int argc, char** argv) {
  const std::filesystem::path folder = argc > 2 ? argv[2] : "/work/bench-data/search";
  const std::string text = argc > 3 ? argv[3] : "Midjourney";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  auto conn = tovi::open_database((folder / "library.db").string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, 10000);
  if (!conn) fail("open", conn.error().joined());
  tovi::AppState state{folder, folder / "resources", std::move(conn).value()};
  const tovi::Json query{{"q", text}, {"limit", 100}, {"offset", 0}};
  std::printf("in process: search %s on %s, %d rounds\nload before: %s\n", text.c_str(), folder.c_str(), rounds,
              load_average().c_str());
  std::vector<double> streamed, document;
  size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto answer = tovi::list_assets_text(state, query);
    if (!answer) fail("list", answer.error().joined());
    streamed.push_back(ms_since(start));
    bytes = answer->bytes();
    answer = tovi::JsonText();
    start = Clock::now();
    auto value = tovi::list_assets(state, query);
    if (!value) fail("list", value.error().joined());
    const std::string printed = tovi::to_compact(*value);
    document.push_back(ms_since(start));
    std::printf("round %d: streamed %.1f ms, document %.1f ms\n", round + 1, streamed.back(), document.back());
  }
  std::printf(
      "reply %zu bytes\nstreamed min %.1f / median %.1f ms; document min %.1f / median %.1f ms\nload after: %s\n",
      bytes, *std::min_element(streamed.begin(), streamed.end()), median(streamed),
      *std::min_element(document.begin(), document.end()), median(document), load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--in-process") return in_process(argc, argv);
  const std::filesystem::path folder = argc > 1 ? argv[1] : "/work/bench-data/search";
  const std::string text = argc > 2 ? argv[2] : "Midjourney";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string exe = argc > 4 ? argv[4] : TOVI_CORE_EXE;
  if (!std::filesystem::exists(folder / "library.db")) fail(folder.string(), "holds no library.db");
  const std::string request = tovi::to_compact(
      tovi::Json{{"method", "list"}, {"args", tovi::Json::array({{{"q", text}, {"limit", 100}, {"offset", 0}}})}});
  std::printf("search %s on %s, %d rounds of 10, %s\nload before: %s\n\n", text.c_str(), folder.c_str(), rounds,
              exe.c_str(), load_average().c_str());
  std::printf("%6s %9s %9s %10s %9s %7s %10s %10s %7s\n", "round", "min ms", "med ms", "reply MiB", "peak MiB",
              "peak/r", "idle0 MiB", "idle10 MiB", "ratio");

  std::vector<Round> all;
  int64_t hits = -1;
  for (int round = 0; round < rounds; ++round) {
    Service service(exe, folder);
    service.send(R"({"id":0,"method":"version","args":[]})");
    if (service.read_line().find("\"result\"") == std::string::npos) fail("version", "no result");
    Round figures;
    figures.idle_before_mb = settled_rss_kb(service.pid()) / 1024.0;
    std::vector<double> times;
    size_t reply_bytes = 0;
    for (int i = 0; i < 10; ++i) {
      const auto start = Clock::now();
      service.send(R"({"id":)" + std::to_string(i + 1) + "," + request.substr(1));
      const std::string reply = service.read_line();
      times.push_back(ms_since(start));
      reply_bytes = reply.size() + 1;
      if (round == 0 && i == 0) {
        // What the search answers: every hit, counted as it says.
        const tovi::Json parsed = tovi::Json::parse(reply);
        const tovi::Json& result = parsed["result"];
        hits = result.value("total", int64_t{-1});
        if (static_cast<int64_t>(result["items"].size()) != hits) fail("reply", "items and total differ");
      }
    }
    figures.idle_after_mb = settled_rss_kb(service.pid()) / 1024.0;
    figures.peak_mb = status_kb(service.pid(), "VmHWM") / 1024.0;
    figures.reply_mb = reply_bytes / 1048576.0;
    figures.min_ms = *std::min_element(times.begin(), times.end());
    figures.median_ms = median(times);
    std::printf("%6d %9.1f %9.1f %10.1f %9.1f %7.2f %10.1f %10.1f %7.2f\n", round + 1, figures.min_ms,
                figures.median_ms, figures.reply_mb, figures.peak_mb, figures.peak_mb / figures.reply_mb,
                figures.idle_before_mb, figures.idle_after_mb, figures.idle_after_mb / figures.idle_before_mb);
    all.push_back(figures);
  }
  std::vector<double> mins, meds, peaks, ratios;
  for (const Round& r : all) {
    mins.push_back(r.min_ms);
    meds.push_back(r.median_ms);
    peaks.push_back(r.peak_mb);
    ratios.push_back(r.idle_after_mb / r.idle_before_mb);
  }
  std::printf("\nhits: %lld\nsearch ms over rounds: min %.1f, median of medians %.1f\n", static_cast<long long>(hits),
              *std::min_element(mins.begin(), mins.end()), median(meds));
  std::printf("peak MiB: min %.1f, median %.1f; idle after/before: min %.2f, median %.2f\nload after: %s\n",
              *std::min_element(peaks.begin(), peaks.end()), median(peaks),
              *std::min_element(ratios.begin(), ratios.end()), median(ratios), load_average().c_str());
  return 0;
}
