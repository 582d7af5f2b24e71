/*
 * Runs the given work and turns its outcome into an exit code, printing a failed status or a
 * caught standard exception to standard error.
 */
#include "shared/helper_main.h"

#include <signal.h>

#include <cstdio>
#include <exception>

namespace tovi {

int run_helper_main(int argc, char** argv, Status (*work)(int argc, char** argv)) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const Status done = work(argc, argv);
    if (done) return 0;
    std::fprintf(stderr, "%s\n", done.error().joined().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return 1;
}

}  // namespace tovi
