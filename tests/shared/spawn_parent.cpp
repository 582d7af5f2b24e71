// A parent for the runner tests to kill: starts one `sleep` by each road of
// the process runner, each from a thread of its own that has ended (or, for
// run_child, still waits) by the time it prints "ready", notes "<road>
// <pid>" for each in <pid file>, then waits until its standard input ends.
//
//   tovi-test-spawn-parent <pid file>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shared/process.h"

namespace {

// A child that notes its own pid under `road`, then sleeps.
tovi::Command noting(const std::string& file, const std::string& road) {
  tovi::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo \"$2 $$\" >> \"$1\"; exec sleep 600", "sh", file, road};
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tovi::init_process_platform();
  const std::string file = argv[1];
  // Kept so that nothing stops them but the end of this process.
  std::vector<tovi::LiveChild> kept;
  std::thread([&] {
    auto started = tovi::start_live_child(noting(file, "live"));
    if (started) kept.push_back(std::move(*started));
  }).join();
  std::thread([&] { (void)tovi::spawn_child(noting(file, "spawned")); }).join();
  std::thread([&] { (void)tovi::start_detached(noting(file, "worker")); }).join();
  std::thread([&] {
    tovi::Command viewer = noting(file, "viewer");
    viewer.die_with_parent = false;
    (void)tovi::start_detached(viewer);
  }).join();
  std::thread([&] { (void)tovi::run_child(noting(file, "run"), std::chrono::hours(1), 0); }).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
