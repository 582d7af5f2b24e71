// What listing the toolbox costs and what the runner adds to a child.
// toolboxList through a real tovi-core service: the first call of a process
// (cold: ffmpeg is asked for its encoders and muxers) and the calls after
// it (warm: the lists are cached), with the children each call started.
// Then run_tool_process against run_child alone over short children.
// Prints figures; asserts nothing.
//
//   build/bench/toolbox_bench [children=1000] [warm calls=50]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/toolbox/toolbox_process.h"
#include "shared/json.h"
#include "shared/process.h"
#include "tests/support/test_support.h"

using namespace tovi;
using namespace tovi::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using tovi::bench::ms_since;

size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

void bench_list(int warm_calls) {
  TempDir dir;
  const fs::path bin = dir / "resources" / "native" / "bin";
  fs::create_directories(bin);
  // The installation's ffmpeg is Debian's behind a wrapper that notes each
  // start, so the children of every call can be counted.
  const fs::path log = dir / "starts.log";
  write_file(bin / "ffmpeg", "#!/bin/sh\necho start >> '" + log.string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  CoreSession core(dir.path());
  int id = 0;
  auto list = [&] {
    size_t before = fs::exists(log) ? lines_in(log) : 0;
    const auto start = Clock::now();
    core.send_line(Json{{"id", ++id}, {"method", "toolboxList"}, {"args", Json::array()}}.dump());
    const std::string reply = core.read_line();
    const double ms = ms_since(start);
    if (reply.find("\"result\"") == std::string::npos) std::fprintf(stderr, "toolboxList failed: %s\n", reply.c_str());
    return std::pair(ms, (fs::exists(log) ? lines_in(log) : 0) - before);
  };
  const auto [cold_ms, cold_children] = list();
  std::printf("toolboxList cold: %.2f ms, %zu children\n", cold_ms, cold_children);
  double total = 0;
  size_t children = 0;
  for (int i = 0; i < warm_calls; ++i) {
    const auto [ms, started] = list();
    total += ms;
    children += started;
  }
  std::printf("toolboxList warm: %.3f ms per call over %d calls, %.2f children per call\n", total / warm_calls,
              warm_calls, static_cast<double>(children) / warm_calls);
  core.finish();
}

void bench_runner(int children) {
  Command command;
  command.program = "/bin/true";
  command.capture_stderr = true;
  auto start = Clock::now();
  for (int i = 0; i < children; ++i) (void)run_child(command, std::chrono::seconds(5), 65536);
  const double bare = ms_since(start);
  start = Clock::now();
  int failed = 0;
  for (int i = 0; i < children; ++i) failed += !run_tool_process("/bin/true", {}, 5, 65536).ok();
  const double wrapped = ms_since(start);
  std::printf("run_child:        %.3f ms per child over %d\n", bare / children, children);
  std::printf("run_tool_process: %.3f ms per child over %d (%d failed), %+.3f ms over run_child\n", wrapped / children,
              children, failed, (wrapped - bare) / children);
}

}  // namespace

int main(int argc, char** argv) {
  const int children = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int warm_calls = argc > 2 ? std::atoi(argv[2]) : 50;
  bench_list(warm_calls);
  bench_runner(children);
  return 0;
}
