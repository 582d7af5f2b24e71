// Forwarded page calls through the page bridge: dispatch_ipc on a real
// tovi-core, from 1 and from 64 callers at once, each call to its reply
// script. Prints calls per second and the p50 and p99 latency; asserts
// nothing.
//
//   build/bench/page_bridge_bench [calls-per-caller]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/desktop_state.h"
#include "desktop/page_bridge.h"
#include "shared/process.h"
#include "tests/support/test_support.h"

using Clock = std::chrono::steady_clock;

namespace {

void measure(const std::shared_ptr<tovi::DesktopState>& state, const tovi::LoopProxy& proxy, int callers, int calls) {
  std::vector<double> latencies;
  std::mutex lock;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      for (int i = 0; i < calls; ++i) {
        const std::string message =
            R"({"id":)" + std::to_string(c * calls + i) + R"(,"method":"version","args":[]})";
        const auto t0 = Clock::now();
        // A forwarded call returns once its reply is posted.
        tovi::dispatch_ipc(state, proxy, 1, message, true);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard guard(lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
  std::printf("dispatch_ipc version, %2d in flight: %8.0f calls/s  p50 %7.1f us  p99 %7.1f us  (%zu calls)\n",
              callers, latencies.size() / seconds, at(0.50), at(0.99), latencies.size());
}

}  // namespace

int main(int argc, char** argv) {
  tovi::init_process_platform();
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  tovi::test::TempDir dir;
  const auto app = dir / "app";
  std::filesystem::create_directories(app / "native" / "bin");
  std::filesystem::create_symlink(TOVI_CORE_EXE, app / "native" / "bin" / "tovi-core");
  tovi::LibraryLocation location;
  location.library_dir = dir / "data";
  location.state_dir = location.library_dir;
  std::filesystem::create_directories(location.library_dir);
  auto started = tovi::start_core(app, location, {app / "native" / "bin" / "tovi-core", dir / "data" / ".diagnostics"});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().joined().c_str());
    return 1;
  }
  std::shared_ptr<tovi::DesktopState> state = std::move(started).value();
  // No event loop runs here: the reply scripts are built and dropped.
  auto proxy = tovi::new_event_proxy<tovi::UserEvent>([](tovi::UserEvent&&) {});
  tovi::end_event_queue(proxy);
  measure(state, proxy, 1, calls);
  measure(state, proxy, 64, std::max(1, calls / 16));
  std::fflush(nullptr);
  // The link's threads are detached and still waiting: no static
  // destructor may run under them.
  _exit(0);
}
