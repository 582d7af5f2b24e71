// One-shot starts of tovi-core on a small and a large library, as an agent
// runs them: `--call version`, `--cli list` and `--mcp` (initialize, then
// standard input closes), each a whole process from spawn to exit, and the
// service's start to its first `version` answer. Each is timed with the
// record of the last clean integrity check in place ("record") and with it
// removed before the run ("full check"), so that the start reads the whole
// file as it did without the record. Prints min and median per library and
// the ratio large / small; asserts nothing.
//
//   build/bench/one_shot_bench <small library folder> <large library folder> [rounds]
//
// The folders are TOVI_DATA_DIR folders made by --bench-seed (resources in
// <folder>/resources). Their assets are not changed; the record file is.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/test_support.h"

namespace {

using tovi::bench::load_average;

namespace fs = std::filesystem;
using tovi::bench::fail;
using tovi::bench::ms_since;

const char* const kMcpInput =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

struct Road {
  const char* name;
  std::vector<std::string> args;  // empty: the service
  std::string input;
};

double run_once(const fs::path& folder, const Road& road) {
  const auto start = std::chrono::steady_clock::now();
  if (road.args.empty()) {
    tovi::test::CoreSession service(folder);
    service.send_line(R"({"id":1,"method":"version"})");
    const std::string answer = service.read_line(600000);
    const double ms = ms_since(start);
    if (answer.find("\"result\"") == std::string::npos) fail("service", answer);
    auto end = service.finish(600);
    if (end.exit_code != 0) fail("service", end.err);
    return ms;
  }
  std::vector<std::string> argv{TOVI_CORE_EXE};
  argv.insert(argv.end(), road.args.begin(), road.args.end());
  auto r = tovi::test::run_process(argv, tovi::test::core_env(folder), road.input, 3600);
  const double ms = ms_since(start);
  if (r.exit_code != 0) fail(road.name, r.err);
  return ms;
}

struct Figures {
  double min = 0;
  double median = 0;
};

Figures measure(const fs::path& folder, const Road& road, bool full_check, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    if (full_check) fs::remove(folder / ".tovi-library-check.json");
    times.push_back(run_once(folder, road));
  }
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage", "one_shot_bench <small library> <large library> [rounds]");
  const fs::path small = argv[1];
  const fs::path large = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const Road roads[] = {
      {"--call version", {"--call", "version"}, ""},
      {"--cli list", {"--cli", "list"}, ""},
      {"--mcp initialize", {"--mcp"}, kMcpInput},
      {"service to first answer", {}, ""},
  };
  std::printf("rounds %d, load at start %s\n", rounds, load_average().c_str());
  // A first start of each library leaves a record when its files have
  // settled; one of the small library's timed runs makes it otherwise.
  for (const fs::path& folder : {small, large}) run_once(folder, roads[0]);
  std::printf("| road | check | small min / median ms | large min / median ms | ratio min / median |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const Road& road : roads) {
    for (const bool full : {false, true}) {
      // The service reads the whole file at every start: one row does.
      if (road.args.empty() && !full) continue;
      const Figures a = measure(small, road, full, rounds);
      const Figures b = measure(large, road, full, rounds);
      std::printf("| %s | %s | %.1f / %.1f | %.1f / %.1f | %.1f× / %.1f× |\n", road.name,
                  road.args.empty() ? "always full" : (full ? "full check" : "record"), a.min, a.median, b.min,
                  b.median, b.min / a.min, b.median / a.median);
      std::fflush(stdout);
    }
  }
  // Leave the record for whoever starts these libraries next.
  for (const fs::path& folder : {small, large}) run_once(folder, roads[0]);
  std::printf("load at end %s\n", load_average().c_str());
  return 0;
}
