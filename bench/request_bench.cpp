// Request-line throughput of a real tovi-core service and the time of
// seeding a large synthetic library. Prints figures; asserts nothing.
//
//   build/bench/request_bench [requests] [seed-count]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "tests/support/test_support.h"

using namespace tovi::test;
using Clock = std::chrono::steady_clock;

namespace {

using tovi::bench::seconds_since;

// Sends `count` requests keeping up to `window` in flight; answers req/s.
double pipelined(CoreSession& core, const std::string& method, int count, int window) {
  const auto start = Clock::now();
  int sent = 0, received = 0;
  while (received < count) {
    std::string batch;
    while (sent < count && sent - received < window) {
      batch += "{\"id\":" + std::to_string(sent++) + ",\"method\":\"" + method + "\"}\n";
    }
    if (!batch.empty()) core.send(batch);
    if (core.read_line().empty()) {
      std::fprintf(stderr, "service stopped answering\n");
      std::exit(1);
    }
    ++received;
  }
  return count / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int seed = argc > 2 ? std::atoi(argv[2]) : 100000;
  TempDir dir;
  {
    CoreSession core(dir.path());
    core.send_line(R"({"id":0,"method":"version"})");
    core.read_line();
    std::printf("version, one at a time:                 %10.0f req/s\n", pipelined(core, "version", requests / 4, 1));
    std::printf("version, 64 in flight (4 read workers): %10.0f req/s\n", pipelined(core, "version", requests, 64));
    std::printf("systemPermissions, 64 in flight (writer):%9.0f req/s\n",
                pipelined(core, "systemPermissions", requests, 64));
    core.finish();
  }
  TempDir seeded;
  const auto start = Clock::now();
  auto r = run_core(seeded.path(), {"--bench-seed", std::to_string(seed)});
  std::printf("--bench-seed %d:                     %10.2f s (%s)\n", seed, seconds_since(start),
              r.exit_code == 0 ? "ok" : r.err.c_str());
  return 0;
}
