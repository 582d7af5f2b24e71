// The cost of one catalogue pass over an unchanged watched folder: time,
// peak memory, and (under strace, when installed) the file-status system
// calls it makes. Prints figures; asserts nothing.
//
//   build/bench/catalog_bench [files=100000]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/watched_library.h"
#include "core/library/catalog.h"
#include "tests/support/test_support.h"

using namespace tovi;
using namespace tovi::test;
using namespace tovi::bench;
namespace fs = std::filesystem;

namespace {

// ru_maxrss is the high-water mark of the process, in KiB on Linux. It never falls, so a
// difference of two readings shows only growth beyond the earlier peak.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Returns 1 only when the library cannot be opened; an error of the pass itself is printed after
// the figures and still gives 0.
int one_pass(const fs::path& root) {
  // The final 1 replaces a value inherited from the caller's environment, so the pass runs on the
  // generated library under `root`.
  setenv("TOVI_DATA_DIR", (root / "lib").c_str(), 1);
  setenv("TOVI_RESOURCES", (root / "lib/resources").c_str(), 1);
  auto state = open_state_rw();
  if (!state) return 1;
  const long rss_before = max_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  auto st = catalog_tick(*state);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("one pass: %.0f ms, peak memory +%ld KiB%s\n", ms, max_rss_kib() - rss_before,
              st ? "" : (" (" + st.error().joined() + ")").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The mode the benchmark starts itself in under strace: one pass over a folder that already
  // exists, so building the library stays out of the counts.
  if (argc > 2 && std::string(argv[1]) == "--pass") return one_pass(argv[2]);
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  TempDir dir;
  build_watched_library(dir.path(), count, [](int) { return std::string("png"); });
  std::printf("watched folder of %d unchanged files\n", count);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  one_pass(dir.path());  // warms the file-system cache
  one_pass(dir.path());
  if (access("/usr/bin/strace", X_OK) == 0) {
    // strace writes its -c table to stderr, hence r.err below. The traced process is a fresh one,
    // so its own start-up and the opening of the library are counted as well.
    auto r =
        run_process({"/usr/bin/strace", "-f", "-c", "--seccomp-bpf", "-e",
                     "trace=stat,lstat,fstat,newfstatat,statx,access,openat", self, "--pass", dir.path().string()});
    std::printf("file-status calls of one pass (strace -c):\n%s", r.err.c_str());
  }
  return 0;
}
