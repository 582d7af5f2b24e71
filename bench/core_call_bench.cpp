// Round trips of the desktop program's core link: `version` on a real
// tovi-core through core_call, from 1 and from 64 callers at once.
// Prints calls per second and the p50 and p99 latency; asserts nothing.
//
//   build/bench/core_call_bench [calls-per-caller]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/desktop_round_trips.h"
#include "shared/process.h"

int main(int argc, char** argv) {
  tovi::init_process_platform();
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  tovi::test::TempDir dir;
  const auto state = tovi::bench::start_desktop_core(dir);
  const auto call = [&](int, int) {
    auto answer = tovi::core_call(state->core, "version", {}, std::chrono::seconds(30));
    if (!answer) tovi::bench::fail("version", answer.error().joined());
  };
  tovi::bench::measure_round_trips("core_call version", 1, calls, call);
  tovi::bench::measure_round_trips("core_call version", 64, std::max(1, calls / 16), call);
  std::fflush(nullptr);
  // The link's threads are detached and still waiting: no static
  // destructor may run under them.
  _exit(0);
}
