// Forwarded page calls through the page bridge: dispatch_ipc with `version`
// on a real tovi-core, from 1 and from 64 callers at once, each call to its
// reply script. Prints calls per second and the p50 and p99 latency;
// asserts nothing.
//
//   build/bench/page_bridge_bench [calls-per-caller]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/desktop_round_trips.h"
#include "desktop/page_bridge.h"
#include "shared/process.h"

int main(int argc, char** argv) {
  tovi::init_process_platform();
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  tovi::test::TempDir dir;
  const auto state = tovi::bench::start_desktop_core(dir);
  // No event loop runs here: the reply scripts are built and dropped.
  auto proxy = tovi::new_event_proxy<tovi::UserEvent>([](tovi::UserEvent&&) {});
  tovi::end_event_queue(proxy);
  // A forwarded call returns once its reply is posted.
  const auto call = [&](int caller, int i) {
    const std::string message = R"({"id":)" + std::to_string(caller * calls + i) + R"(,"method":"version","args":[]})";
    tovi::dispatch_ipc(state, proxy, 1, message, true);
  };
  tovi::bench::measure_round_trips("dispatch_ipc version", 1, calls, call);
  tovi::bench::measure_round_trips("dispatch_ipc version", 64, std::max(1, calls / 16), call);
  std::fflush(nullptr);
  // The link's threads are detached and still waiting: no static
  // destructor may run under them.
  _exit(0);
}
