// A text search with many hits through a real service: for each round a
// fresh tovi-core on the library, ten times the same `list` search (which
// answers every hit), timed from writing the request line to reading the
// whole reply line; the service's peak memory over the searches (VmHWM,
// reset once idle) against the reply's size, its user + system time per
// search (from /proc/<pid>/stat, in ticks of 10 ms), and its resident
// memory when idle after the ten searches against when idle before them. Prints
// figures; asserts nothing.
//
//   build/bench/search_reply_bench [library-folder] [search-text] [rounds] [tovi-core] [quiet-cap-s] [slow]
//   build/bench/search_reply_bench --in-process [library-folder] [search-text] [rounds] [text] [slices-per-part]
//   build/bench/search_reply_bench --doors [library-folder] [search-text] [rounds] [tovi-core...]
//
// The doors: the one-shot `--cli search` and `--mcp` (one tools/call of
// search_assets) of each core named, in turn, each run `rounds` times.
//
// "slow" reads each reply 64 KiB at a time with a 2 ms pause before each
// read (about 30 MiB/s), a client slower than the service.
//
// In process, the list is called on a read-only connection as a read
// worker calls it, written as text the streamed way and, side by side,
// built as a document and printed (not with "text"); a number after
// "text" reads the parts in that many slices of the hits each (8 by default).
//
// Before the searches the service is left until its start's background
// passes are done (at most quiet-cap-s, 600 by default), so that idle0 is
// the idle service and not one still walking its catalogue.
//
// The folder must hold a library.db (seeded with --bench-seed: its prompts
// repeat four texts, so one word of them hits a quarter of the assets).
// A different tovi-core (another build) may be named to compare with.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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
using tovi::bench::exec_core;
using tovi::bench::fail;
using tovi::bench::load_average;
using tovi::bench::ms_since;
using tovi::bench::PipeChild;

// A status line of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// The next reply line of a service, which must not have ended before it.
std::string reply_line(PipeChild& service) {
  std::string line = service.read_line();
  if (line.empty()) fail("service", "ended before its reply");
  return line;
}

// User plus system seconds of a live process.
double process_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 of the line (user and system time); the rest starts at field 3.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits until the start's background passes (the catalogue walk, the
// checks) are done: less than 50 ms of CPU over 5 s, polled every second,
// for at most `cap_s`. Their memory would otherwise be counted to the
// searches. Returns the seconds waited.
double wait_until_quiet(pid_t pid, double cap_s) {
  const auto start = Clock::now();
  std::vector<double> cpu{process_cpu_s(pid)};
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpu.push_back(process_cpu_s(pid));
    const double waited = ms_since(start) / 1000;
    if (cpu.size() > 5 && cpu.back() - cpu[cpu.size() - 6] < 0.05) return waited;
    if (waited > cap_s) return waited;
  }
}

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
  double cpu_min_ms = 0, cpu_median_ms = 0;  // the service's user + system time per search
  double peak_mb = 0, reply_mb = 0;
  double idle_before_mb = 0, idle_after_mb = 0;
  double quiet_after_s = 0;
  // Resident memory split: the heap and stacks, and mapped files (the
  // program's own code among them) that a search pages in.
  double anon_before_mb = 0, anon_after_mb = 0, file_before_mb = 0, file_after_mb = 0;
};

// One run of a one-shot door (`--cli search`, `--mcp` with one tools/call
// line): its wall time, output bytes and peak resident memory.
struct DoorRun {
  double ms = 0;
  size_t out_bytes = 0;
  double peak_mb = 0;
};

DoorRun run_door(const std::string& exe, const std::filesystem::path& folder, const std::vector<std::string>& args,
                 const std::string& input) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe", std::strerror(errno));
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) fail("fork", std::strerror(errno));
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    for (const auto& [key, value] : tovi::test::core_env(folder)) setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    fail("door", "short write");
  ::close(in[1]);
  DoorRun run;
  std::vector<char> buffer(size_t{1} << 20);
  for (ssize_t n; (n = ::read(out[0], buffer.data(), buffer.size())) > 0;) run.out_bytes += static_cast<size_t>(n);
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.ms = ms_since(start);
  run.peak_mb = usage.ru_maxrss / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("door", "exited with a failure");
  return run;
}

// The one-shot doors, each run `rounds` times with the given core.
void door_rounds(const std::string& exe, const std::filesystem::path& folder, const std::string& text, int rounds) {
  const std::string tool_call =
      tovi::to_compact(tovi::Json{{"id", 1},
                                  {"jsonrpc", "2.0"},
                                  {"method", "tools/call"},
                                  {"params", {{"arguments", {{"q", text}}}, {"name", "search_assets"}}}}) +
      "\n";
  struct Door {
    const char* label;
    std::vector<std::string> args;
    std::string input;
  };
  const Door doors[] = {{"--cli search", {"--cli", "search", text}, ""}, {"--mcp search_assets", {"--mcp"}, tool_call}};
  for (const Door& door : doors) {
    std::vector<double> times, peaks;
    size_t bytes = 0;
    for (int round = 0; round < rounds; ++round) {
      const DoorRun run = run_door(exe, folder, door.args, door.input);
      times.push_back(run.ms);
      peaks.push_back(run.peak_mb);
      bytes = run.out_bytes;
    }
    const double out_mb = bytes / 1048576.0;
    std::printf("%-20s output %7.1f MiB; ms min %8.1f median %8.1f; peak MiB min %7.1f median %7.1f (%.2f x output)\n",
                door.label, out_mb, *std::min_element(times.begin(), times.end()), median(times),
                *std::min_element(peaks.begin(), peaks.end()), median(peaks), median(peaks) / out_mb);
  }
}

// This thread's CPU time in ms: on a machine that other work loads, it
// tells the roads apart better than the wall clock.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The two roads of the list in this process, one after the other per round.
int in_process(int argc, char** argv) {
  const std::filesystem::path folder = argc > 2 ? argv[2] : "/work/bench-data/search";
  const std::string text = argc > 3 ? argv[3] : "Midjourney";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  // "text" leaves the document road out (for timing one road alone).
  const bool text_only = argc > 5 && std::string(argv[5]) == "text";
  tovi::SearchReadParts reading;
  if (argc > 6) reading.slices_per_part = std::max(1, std::atoi(argv[6]));
  // Opened as a read worker opens its connection (serialized, so that
  // each call into SQLite takes the connection's mutex as it does there).
  auto conn = tovi::open_database((folder / "library.db").string(), SQLITE_OPEN_READONLY, 10000);
  if (!conn) fail("open", conn.error().joined());
  tovi::AppState state{folder, folder / "resources", std::move(conn).value()};
  const tovi::Json query{{"q", text}, {"limit", 100}, {"offset", 0}};
  std::printf("in process: search %s on %s, %d rounds\nload before: %s\n", text.c_str(), folder.c_str(), rounds,
              load_average().c_str());
  std::vector<double> streamed, streamed_cpu, document;
  size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    auto answer = tovi::list_assets_text_in_parts(state, query, reading);
    if (!answer) fail("list", answer.error().joined());
    bytes = answer->bytes();
    // The items are placed as the reply is taken: taken here, into nowhere.
    tovi::take_pieces(*answer, [](std::string_view) { return true; });
    streamed.push_back(ms_since(start));
    streamed_cpu.push_back(thread_cpu_ms() - cpu_start);
    if (text_only) {
      document.push_back(0);
    } else {
      start = Clock::now();
      auto value = tovi::list_assets(state, query);
      if (!value) fail("list", value.error().joined());
      const std::string printed = tovi::to_compact(*value);
      document.push_back(ms_since(start));
    }
    std::printf("round %d: streamed %.1f ms (CPU %.1f ms), document %.1f ms\n", round + 1, streamed.back(),
                streamed_cpu.back(), document.back());
  }
  std::printf(
      "reply %zu bytes\nstreamed min %.1f / median %.1f ms (CPU min %.1f / median %.1f ms); document min %.1f / "
      "median %.1f ms\nload after: %s\n",
      bytes, *std::min_element(streamed.begin(), streamed.end()), median(streamed),
      *std::min_element(streamed_cpu.begin(), streamed_cpu.end()), median(streamed_cpu),
      *std::min_element(document.begin(), document.end()), median(document), load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--in-process") return in_process(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--doors") {
    const std::filesystem::path folder = argc > 2 ? argv[2] : "/work/bench-data/search";
    const std::string text = argc > 3 ? argv[3] : "Midjourney";
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    std::printf("load before: %s\n", load_average().c_str());
    for (int i = 5; i < std::max(argc, 6); ++i) {
      const std::string exe = i < argc ? argv[i] : TOVI_CORE_EXE;
      std::printf("%s\n", exe.c_str());
      door_rounds(exe, folder, text, rounds);
    }
    std::printf("load after: %s\n", load_average().c_str());
    return 0;
  }
  const std::filesystem::path folder = argc > 1 ? argv[1] : "/work/bench-data/search";
  const std::string text = argc > 2 ? argv[2] : "Midjourney";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string exe = argc > 4 ? argv[4] : TOVI_CORE_EXE;
  // 0 measures idle0 right after the first answer, as the first figures did.
  const double quiet_cap_s = argc > 5 ? std::atof(argv[5]) : 600;
  const bool slow_reader = argc > 6 && std::string(argv[6]) == "slow";
  if (!std::filesystem::exists(folder / "library.db")) fail(folder.string(), "holds no library.db");
  const std::string request = tovi::to_compact(
      tovi::Json{{"method", "list"}, {"args", tovi::Json::array({{{"q", text}, {"limit", 100}, {"offset", 0}}})}});
  std::printf("search %s on %s, %d rounds of 10, %s%s\nload before: %s\n\n", text.c_str(), folder.c_str(), rounds,
              exe.c_str(), slow_reader ? ", read slowly" : "", load_average().c_str());
  std::printf("%6s %9s %9s %10s %9s %7s %8s %10s %10s %7s\n", "round", "min ms", "med ms", "reply MiB", "peak MiB",
              "peak/r", "quiet s", "idle0 MiB", "idle10 MiB", "ratio");

  std::vector<Round> all;
  int64_t hits = -1;
  for (int round = 0; round < rounds; ++round) {
    PipeChild service([&] { exec_core(exe, folder); });
    if (slow_reader) service.pace_reads(size_t{64} << 10, std::chrono::microseconds(2000));
    service.send_line(R"({"id":0,"method":"version","args":[]})");
    if (reply_line(service).find("\"result\"") == std::string::npos) fail("version", "no result");
    Round figures;
    figures.quiet_after_s = wait_until_quiet(service.pid(), quiet_cap_s);
    figures.idle_before_mb = settled_rss_kb(service.pid()) / 1024.0;
    figures.anon_before_mb = status_kb(service.pid(), "RssAnon") / 1024.0;
    figures.file_before_mb = status_kb(service.pid(), "RssFile") / 1024.0;
    // The peak from here on is the searches' own, not the start's passes'.
    std::ofstream(std::string("/proc/") + std::to_string(service.pid()) + "/clear_refs") << "5";
    std::vector<double> times, cpu_ms;
    size_t reply_bytes = 0;
    for (int i = 0; i < 10; ++i) {
      const double cpu_before = process_cpu_s(service.pid());
      const auto start = Clock::now();
      service.send_line(R"({"id":)" + std::to_string(i + 1) + "," + request.substr(1));
      const std::string reply = reply_line(service);
      times.push_back(ms_since(start));
      cpu_ms.push_back((process_cpu_s(service.pid()) - cpu_before) * 1000);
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
    figures.anon_after_mb = status_kb(service.pid(), "RssAnon") / 1024.0;
    figures.file_after_mb = status_kb(service.pid(), "RssFile") / 1024.0;
    figures.peak_mb = status_kb(service.pid(), "VmHWM") / 1024.0;
    figures.reply_mb = reply_bytes / 1048576.0;
    figures.min_ms = *std::min_element(times.begin(), times.end());
    figures.median_ms = median(times);
    figures.cpu_min_ms = *std::min_element(cpu_ms.begin(), cpu_ms.end());
    figures.cpu_median_ms = median(cpu_ms);
    std::printf("%6d %9.1f %9.1f %10.1f %9.1f %7.2f %8.0f %10.1f %10.1f %7.2f\n", round + 1, figures.min_ms,
                figures.median_ms, figures.reply_mb, figures.peak_mb, figures.peak_mb / figures.reply_mb,
                figures.quiet_after_s, figures.idle_before_mb, figures.idle_after_mb,
                figures.idle_after_mb / figures.idle_before_mb);
    std::printf("       anonymous %.1f -> %.1f MiB, files %.1f -> %.1f MiB; CPU ms a search min %.0f median %.0f\n",
                figures.anon_before_mb, figures.anon_after_mb, figures.file_before_mb, figures.file_after_mb,
                figures.cpu_min_ms, figures.cpu_median_ms);
    all.push_back(figures);
  }
  std::vector<double> mins, meds, peaks, ratios, cpu_meds;
  for (const Round& r : all) {
    cpu_meds.push_back(r.cpu_median_ms);
    mins.push_back(r.min_ms);
    meds.push_back(r.median_ms);
    peaks.push_back(r.peak_mb);
    ratios.push_back(r.idle_after_mb / r.idle_before_mb);
  }
  std::printf("\nhits: %lld\nsearch ms over rounds: min %.1f, median of medians %.1f; CPU ms median of medians %.0f\n",
              static_cast<long long>(hits), *std::min_element(mins.begin(), mins.end()), median(meds),
              median(cpu_meds));
  std::printf("peak MiB: min %.1f, median %.1f; idle after/before: min %.2f, median %.2f\nload after: %s\n",
              *std::min_element(peaks.begin(), peaks.end()), median(peaks),
              *std::min_element(ratios.begin(), ratios.end()), median(ratios), load_average().c_str());
  return 0;
}
