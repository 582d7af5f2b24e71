// Board media as the user meets it through a real tovi-core: the round
// trip of one PDF text selection (the probe and the selection, two program
// starts each time), and opening a board package of 1,000 images with the
// longest time another writer finds library.db's write lock taken and the
// service's peak memory, three rounds (or as many as asked), each into a new library, side by
// side with addPaths of the same files (from the folder they were made in)
// into another new library through the same build, and `cp` and
// `sha256sum` of them. TOVI_BENCH_OTHER_CORE names a second tovi-core
// build (an earlier one, say) whose two roads run in the same rounds,
// the builds taking turns at going first. Then the import's stages by
// themselves, in this process (left out with TOVI_BENCH_NO_STAGES set):
// copying and hashing the files, and measuring them (probe, poster, colour
// and print by the media worker) one at a time and on the measure pool.
// Prints figures and the machine's load; asserts nothing.
//
//   [TOVI_BENCH_OTHER_CORE=other/tovi-core] build/bench/board_media_bench [selection runs] [package images] [image
//   side] [rounds] (defaults 20, 1,000, 32 pixels and 3 rounds; the entry cap of a package is measured with the most
//   entries a package may have: TOVI_BENCH_NO_STAGES=1 build/bench/board_media_bench 1 30000 1 1)
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/boards/zurar_document.h"
#include "core/media/measure_pool.h"
#include "core/media/media_measure.h"
#include "core/runtime/db.h"
#include "shared/hash.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/pdf_writer.h"

using namespace tovi;
using namespace tovi::test;
using Clock = std::chrono::steady_clock;

namespace {

using tovi::bench::load_average;

const fs::path kBin = fs::path(TOVI_BINARY_DIR) / "native" / "bin";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A resources folder with the real PDF helpers and media worker, as an
// installation has them, and a dialog that answers the file named in
// dialog.answer.
fs::path resources(const fs::path& root) {
  const fs::path bin = root / "native" / "bin";
  fs::create_directories(bin);
  for (const char* name : {"tovi-board-pdf", "tovi-pdf-text", "tovi-media-worker"})
    fs::create_symlink(kBin / name, bin / name);
  write_file(bin / "tovi-file-dialog", "#!/bin/sh\ncat \"$(dirname \"$0\")/dialog.answer\"\n");
  ::chmod((bin / "tovi-file-dialog").c_str(), 0755);
  return root;
}

std::pair<double, double> min_median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

std::string big_endian(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

void selection_round_trip(const fs::path& root, int runs) {
  const fs::path res = resources(root / "res-sel");
  LibraryService lib(root / "lib-sel", {{"TOVI_RESOURCES", res.string()}});
  PdfPage page;
  for (int i = 0; i < 40; ++i) page.lines.push_back({72, 740.0 - 16 * i, 12, "Line " + std::to_string(i) + " of text"});
  write_file(root / "sel.pdf", make_pdf({page}));
  const Json added = lib.result("zurarAddFiles", Json::array({Json::array({(root / "sel.pdf").string()})}));
  const Json id = added[0]["id"];
  std::vector<double> ms;
  size_t chars = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const Json sel = lib.result("zurarPdfSelection", Json::array({id, 1, Json::array({0, 0, 1, 1})}));
    ms.push_back(ms_since(start));
    chars = sel.value("text", "").size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %8.1f ms  slowest %8.1f ms  text %zu bytes\n", "zurarPdfSelection (whole page)",
              ms[ms.size() / 2], ms.back(), chars);
}

// The import's stages by themselves over the same files, three rounds
// each: copying and hashing them as the import does (one reader and
// writer), and measuring them with the media worker, one thread alone and
// on the measure pool.
void stages(const fs::path& images, const fs::path& res, int count, double copy_min, double copy_median) {
  std::vector<fs::path> files;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img%05d.png", i);
    files.push_back(fs::absolute(images / name));
  }
  std::vector<double> copy_hash, one_thread, pooled;
  for (int round = 0; round < 3; ++round) {
    const fs::path out = images.parent_path() / ("stage-copies-" + std::to_string(round));
    fs::create_directories(out);
    auto start = Clock::now();
    for (const fs::path& file : files) {
      const std::string bytes = read_file(file);
      write_file(out / file.filename(), bytes);
      (void)sha256_hex(bytes);
    }
    copy_hash.push_back(ms_since(start));

    // One pool thread's share of the files, measured here one at a time.
    const size_t share = std::max<size_t>(1, files.size() / measure_pool_size());
    MeasureSlot slot;
    (void)measure_media(&slot, res, files[0], "image");  // starts the worker
    start = Clock::now();
    for (size_t i = 0; i < share; ++i) (void)measure_media(&slot, res, files[i], "image");
    one_thread.push_back(ms_since(start) / static_cast<double>(share));
    close_measure_slot(slot);

    std::vector<MeasureTask> tasks;
    for (const fs::path& file : files)
      tasks.emplace_back([&res, file](MeasureSlot* s) { (void)measure_media(s, res, file, "image"); });
    start = Clock::now();
    (void)run_on_measure_pool(std::move(tasks));
    pooled.push_back(ms_since(start));
  }
  close_measure_pool_workers();
  const auto [copy_hash_min, copy_hash_median] = min_median(copy_hash);
  const auto [one_min, one_median] = min_median(one_thread);
  const auto [pool_min, pool_median] = min_median(pooled);
  std::printf("Stages of the import over the same %d files, 3 rounds (load %s):\n", count, load_average().c_str());
  std::printf("%-44s min %8.1f ms  median %8.1f ms\n", "  copy + SHA-256 in process, one thread", copy_hash_min,
              copy_hash_median);
  std::printf("%-44s min %8.2f ms  median %8.2f ms\n", "  measuring one image, one worker", one_min, one_median);
  std::printf("%-44s min %8.1f ms  median %8.1f ms  (%zu threads)\n", "  measuring all on the measure pool", pool_min,
              pool_median, measure_pool_size());
  std::printf("%-44s min %8.2f x   median %8.2f x\n", "  measuring alone / (cp + sha256sum)", pool_min / copy_min,
              pool_median / copy_median);
}

// The longest unbroken hold of library.db's write lock while `work` runs:
// another writer tries `BEGIN IMMEDIATE` every 2 ms without waiting, and a
// hold runs from the free try before a run of refusals to the free try
// after it (the service's own short writes at start-up are other runs).
struct Held {
  double total_ms = 0;
  double lock_ms = 0;
};
template <typename Work>
Held with_lock_probe(const fs::path& library, Work&& work) {
  std::atomic<bool> stop{false};
  double longest_busy = 0;
  const auto start = Clock::now();
  std::thread prober([&] {
    auto conn = open_database((library / "library.db").string(), SQLITE_OPEN_READWRITE, 0);
    if (!conn) return;
    auto last_free = Clock::now();
    bool in_run = false;
    while (!stop) {
      const bool busy = !exec_batch(*conn, "BEGIN IMMEDIATE; COMMIT;").ok();
      const auto now = Clock::now();
      if (busy) {
        (void)exec_batch(*conn, "ROLLBACK;");
        in_run = true;
      } else {
        if (in_run)
          longest_busy = std::max(longest_busy, std::chrono::duration<double, std::milli>(now - last_free).count());
        in_run = false;
        last_free = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  Held held;
  held.total_ms = ms_since(start);
  stop = true;
  prober.join();
  held.lock_ms = longest_busy;
  return held;
}

std::string error_of(const Json& reply) {
  return reply.contains("error") ? " error " + to_compact(reply["error"]) : std::string();
}

// The service's peak resident memory (VmHWM) in MiB so far; 0 when unknown.
double peak_mib(pid_t pid) {
  const std::string status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
  const size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
}

// One build's roads, round by round.
struct Build {
  std::string label;
  std::string exe;
  std::vector<double> totals, locks, peaks, adds, add_locks, ratios;
};

std::string line_of(const char* what, const std::vector<double>& values, const char* unit, int decimals) {
  const auto [min, median] = min_median(values);
  char text[200];
  std::snprintf(text, sizeof text, "%-44s min %9.*f %s  median %9.*f %s", what, decimals, min, unit, decimals, median,
                unit);
  return text;
}

void unpack_images(const fs::path& root, int count, int side, int rounds) {
  const fs::path images = root / "images";
  fs::create_directories(images);
  const auto made = run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                 "testsrc=s=" + std::to_string(side) + "x" + std::to_string(side) + ":r=1000",
                                 "-frames:v", std::to_string(count), (images / "img%05d.png").string()});
  if (made.exit_code != 0) {
    std::printf("ffmpeg failed: %s", made.err.c_str());
    return;
  }
  Json files = Json::array(), nodes = Json::array();
  std::string payload;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img%05d.png", i);
    const std::string bytes = read_file(images / name);
    files.push_back({{"asset", i}, {"name", name}, {"size", bytes.size()}});
    nodes.push_back({{"type", "asset"}, {"id", "n" + std::to_string(i)}, {"asset", i}});
    payload += bytes;
  }
  // The document normalised, as the packer writes it.
  const auto document = normalize_zurar_document(Json{{"name", "千图"}, {"nodes", nodes}});
  if (!document) {
    std::printf("board document refused: %s\n", document.error().message.c_str());
    return;
  }
  const std::string header = to_compact(Json{{"files", files}, {"zurar", *document}});
  write_file(root / "big.toviboard",
             "TOVIBOARD1\n" + big_endian(static_cast<uint32_t>(header.size())) + header + payload);

  const fs::path res = resources(root / "res-unpack");
  write_file(res / "native" / "bin" / "dialog.answer", (root / "big.toviboard").string());
  std::vector<Build> builds{{.label = "this build", .exe = TOVI_CORE_EXE}};
  if (const char* other = std::getenv("TOVI_BENCH_OTHER_CORE"); other && *other)
    builds.push_back({.label = "other build", .exe = other});
  std::printf("zurarUnpack (%d PNG images, %d px, %zu bytes), beside addPaths of the same files: load %s\n", count,
              side, header.size() + payload.size() + 15, load_average().c_str());
  std::vector<double> yardsticks;
  for (int round = 0; round < rounds; ++round) {
    // Each build's two roads in turn, the builds taking turns at going
    // first; new libraries each time, so every run adds the same files.
    for (size_t i = 0; i < builds.size(); ++i) {
      Build& build = builds[(i + static_cast<size_t>(round)) % builds.size()];
      const fs::path library = root / ("lib-unpack-" + std::to_string(round));
      Held unpacked;
      double peak = 0;
      {
        LibraryService lib(library, {{"TOVI_RESOURCES", res.string()}}, build.exe);
        Json reply;
        // The reply of the largest board costs more than the test reader of
        // replies allows: read here without that bound.
        unpacked = with_lock_probe(library, [&] {
          lib.core.send_line(
              to_compact(Json{{"id", ++lib.next_id}, {"method", "zurarUnpack"}, {"args", Json::array()}}));
          reply = Json::parse(lib.core.read_line(7200000));
        });
        peak = peak_mib(lib.core.pid());
        const size_t nodes_made = reply.contains("result") ? reply["result"]["nodes"].size() : 0;
        std::printf("%-12s zurarUnpack  total %9.1f ms  write lock held %8.1f ms  peak %7.1f MiB  nodes %zu%s\n",
                    build.label.c_str(), unpacked.total_ms, unpacked.lock_ms, peak, nodes_made,
                    error_of(reply).c_str());
      }
      // The library's own add of the same files, from the folder they were
      // made in, through the same build.
      const fs::path add_library = root / ("lib-add-" + std::to_string(round));
      Held added;
      {
        LibraryService lib(add_library, {{"TOVI_RESOURCES", res.string()}}, build.exe);
        Json reply;
        added = with_lock_probe(add_library, [&] {
          reply = lib.call("addPaths", Json::array({Json::array({images.string()}), Json::object()}), 7200000);
        });
        const size_t assets = reply.contains("result") && reply["result"].is_array() ? reply["result"].size() : 0;
        std::printf("%-12s addPaths     total %9.1f ms  write lock held %8.1f ms  peak %7.1f MiB  assets %zu%s\n",
                    build.label.c_str(), added.total_ms, added.lock_ms, peak_mib(lib.core.pid()), assets,
                    error_of(reply).c_str());
      }
      build.totals.push_back(unpacked.total_ms);
      build.locks.push_back(unpacked.lock_ms);
      build.peaks.push_back(peak);
      build.adds.push_back(added.total_ms);
      build.add_locks.push_back(added.lock_ms);
      build.ratios.push_back(unpacked.total_ms / added.total_ms);
      fs::remove_all(library);
      fs::remove_all(add_library);
    }

    // The yardstick of earlier figures: copying the same files and hashing
    // the copies.
    const fs::path copies = root / ("copies-" + std::to_string(round));
    fs::create_directories(copies);
    const auto copy_start = Clock::now();
    const auto copied =
        run_process({"sh", "-c", "cp -r \"$0\" \"$1\"/ && find \"$1\" -type f -exec sha256sum {} + >/dev/null",
                     images.string(), copies.string()});
    yardsticks.push_back(ms_since(copy_start));
    if (copied.exit_code != 0) std::printf("cp + sha256sum failed: %s", copied.err.c_str());
    fs::remove_all(copies);
  }
  std::printf("%d rounds (load %s):\n", rounds, load_average().c_str());
  for (const Build& build : builds) {
    std::printf("%s (%s):\n", build.label.c_str(), build.exe.c_str());
    std::printf("%s\n", line_of("  zurarUnpack", build.totals, "ms", 1).c_str());
    std::printf("%s\n", line_of("  its write lock held", build.locks, "ms", 1).c_str());
    std::printf("%s\n", line_of("  its peak memory", build.peaks, "MiB", 1).c_str());
    std::printf("%s\n", line_of("  addPaths of the same files", build.adds, "ms", 1).c_str());
    std::printf("%s\n", line_of("  its write lock held", build.add_locks, "ms", 1).c_str());
    std::printf("%s\n", line_of("  zurarUnpack / addPaths, each round", build.ratios, "x ", 2).c_str());
  }
  const auto [copy_min, copy_median] = min_median(yardsticks);
  std::printf("%-44s min %9.1f ms  median %9.1f ms\n", "cp + sha256sum of the same files", copy_min, copy_median);
  if (std::getenv("TOVI_BENCH_NO_STAGES") == nullptr) stages(images, res, count, copy_min, copy_median);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 20);
  TempDir dir;
  selection_round_trip(dir.path(), runs);
  unpack_images(dir.path(), std::max(1, argc > 2 ? std::atoi(argv[2]) : 1000),
                std::max(1, argc > 3 ? std::atoi(argv[3]) : 32), std::max(1, argc > 4 ? std::atoi(argv[4]) : 3));
  return 0;
}
