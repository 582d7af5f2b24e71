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

#include "core/library/catalog.h"
#include "core/library/file_layout.h"
#include "tests/support/test_support.h"

using namespace tovi;
using namespace tovi::test;
namespace fs = std::filesystem;

namespace {

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A watched folder of `count` files, each already known with a thumbnail,
// so a pass finds nothing to do.
void build_library(const fs::path& root, int count) {
  AppState state = open_test_library(root / "lib");
  const fs::path folder = root / "watched";
  (void)exec_batch(state.db, "BEGIN");
  auto source = prepare(state.db, "INSERT INTO sources(path,kind,added_at) VALUES(?,'folder',0)");
  source->bind(1, folder.string());
  (void)source->run();
  const int64_t source_id = sqlite3_last_insert_rowid(state.db.get());
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%03d/f%06d.png", i / 1000, i);
    const fs::path file = folder / name;
    if (i % 1000 == 0) fs::create_directories(file.parent_path());
    write_file(file, "png");
    struct stat st {};
    ::stat(file.c_str(), &st);
    auto insert = prepare(state.db,
                          "INSERT INTO assets(path,dir,name,ext,kind,size,mtime,source_id,missing,status) "
                          "VALUES(?,?,?,'png','image',?,?,?,0,1)");
    insert->bind(1, file.string()).bind(2, file.parent_path().string()).bind(3, file.filename().string());
    insert->bind(4, static_cast<int64_t>(st.st_size));
    insert->bind(5, int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000).bind(6, source_id);
    (void)insert->run();
    const fs::path thumb = thumbnail_path(state, sqlite3_last_insert_rowid(state.db.get()), "image");
    if (i % 1000 == 0) fs::create_directories(thumb.parent_path());
    write_file(thumb, "jpg");
  }
  (void)exec_batch(state.db, "COMMIT");
}

int one_pass(const fs::path& root) {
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
  if (argc > 2 && std::string(argv[1]) == "--pass") return one_pass(argv[2]);
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  TempDir dir;
  build_library(dir.path(), count);
  std::printf("watched folder of %d unchanged files\n", count);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  one_pass(dir.path());  // warms the file-system cache
  one_pass(dir.path());
  if (access("/usr/bin/strace", X_OK) == 0) {
    auto r =
        run_process({"/usr/bin/strace", "-f", "-c", "--seccomp-bpf", "-e",
                     "trace=stat,lstat,fstat,newfstatat,statx,access,openat", self, "--pass", dir.path().string()});
    std::printf("file-status calls of one pass (strace -c):\n%s", r.err.c_str());
  }
  return 0;
}
