// The cost of the storage methods through the real tovi-core: a full backup
// and a restore of 1 GiB in 2,000 files and of 50,000 small files, and the
// reconnection of a linked folder of 10,000 files (every file hashed).
// Prints figures; asserts nothing. A divisor shrinks every size for a quick
// run on a busy machine.
//
//   build/bench/storage_bench [divisor=1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "core/runtime/db.h"
#include "shared/hash.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

using namespace tovi;
using namespace tovi::test;
namespace fs = std::filesystem;

namespace {

using tovi::bench::seconds_since;

// `count` files of `size` bytes each in the managed folder "collected",
// each with different content.
void fill_library(const fs::path& lib, int count, size_t size) {
  { AppState state = open_test_library(lib); }
  std::string bytes(size, 'x');
  for (int i = 0; i < count; ++i) {
    const std::string tag = std::to_string(i);
    bytes.replace(0, tag.size(), tag);
    write_file(lib / "collected" / std::to_string(i % 100) / (tag + ".bin"), bytes);
  }
}

bool timed_call(const fs::path& data, const std::string& method, const Json& args, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  // A large backup outlasts the runner's default limit of two minutes.
  const ProcessResult run = run_process({TOVI_CORE_EXE, "--call", method, to_compact(args)}, core_env(data), "", 3600);
  seconds = seconds_since(start);
  if (run.exit_code != 0)
    std::fprintf(stderr, "%s failed (exit %d, signal %d): %s\n", method.c_str(), run.exit_code, run.signal,
                 run.err.c_str());
  return run.exit_code == 0;
}

void backup_and_restore(const fs::path& root, const char* label, int count, size_t size) {
  const fs::path lib = root / "lib";
  fill_library(lib, count, size);
  const double mib = static_cast<double>(count) * static_cast<double>(size) / (1024.0 * 1024.0);
  double backup_s = 0, restore_s = 0;
  if (!timed_call(lib, "storageBackup", Json::array({(root / "backup").string()}), backup_s)) return;
  if (!timed_call(lib, "storageRestore", Json::array({(root / "backup").string(), (root / "restored").string()}),
                  restore_s))
    return;
  std::printf(
      "%-22s %7d files %9.1f MiB  backup %7.2f s (%7.1f MiB/s, %8.0f files/s)  "
      "restore %7.2f s (%7.1f MiB/s, %8.0f files/s)\n",
      label, count, mib, backup_s, mib / backup_s, count / backup_s, restore_s, mib / restore_s, count / restore_s);
}

// A linked root of `count` files with checksums, moved from a folder that no
// longer exists to one that holds the same files.
void reconnect(const fs::path& root, int count) {
  const fs::path lib = root / "lib";
  const fs::path moved = root / "moved";
  {
    AppState state = open_test_library(lib);
    (void)exec_batch(state.db, "BEGIN");
    (void)exec_batch(state.db,
                     "INSERT INTO storage_roots(id,path,kind,created_at) VALUES(2,'/gone/photos','linked',0)");
    auto file =
        prepare(state.db, "INSERT INTO media_files(id,ownership,hash,size,created_at) VALUES(?,'linked',?,?,0)");
    auto location =
        prepare(state.db, "INSERT INTO file_locations(file_id,root_id,relative_path,absolute_path) VALUES(?,2,?,?)");
    for (int i = 1; i <= count; ++i) {
      const std::string relative = std::to_string(i % 50) + "/" + std::to_string(i) + ".png";
      const std::string content = "picture " + std::to_string(i) + std::string(4096, 'p');
      write_file(moved / relative, content);
      file->bind(1, i).bind(2, sha256_hex(content)).bind(3, static_cast<int64_t>(content.size()));
      (void)file->run();
      sqlite3_reset(file->get());
      location->bind(1, i).bind(2, relative).bind(3, "/gone/photos/" + relative);
      (void)location->run();
      sqlite3_reset(location->get());
    }
    (void)exec_batch(state.db, "COMMIT");
  }
  double s = 0;
  if (!timed_call(lib, "storageReconnect", Json::array({2, moved.string()}), s)) return;
  std::printf("%-22s %7d files  %7.2f s (%8.0f files/s)\n", "reconnect", count, s, count / s);
}

}  // namespace

int main(int argc, char** argv) {
  const int divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  {
    TempDir dir;
    backup_and_restore(dir.path(), "1 GiB in 2,000 files", 2000 / divisor, 512 * 1024);
  }
  {
    TempDir dir;
    backup_and_restore(dir.path(), "50,000 small files", 50000 / divisor, 2048);
  }
  {
    TempDir dir;
    reconnect(dir.path(), 10000 / divisor);
  }
  return 0;
}
