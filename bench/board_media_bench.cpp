// Board media as the user meets it through a real tovi-core: the round
// trip of one PDF text selection (the probe and the selection, two program
// starts each time), and opening a board package of 1,000 images with the
// longest time another writer finds library.db's write lock taken, three
// rounds, each into a new library, side by side with addPaths of the same
// files (from the folder they were made in) into another new library, and
// `cp` and `sha256sum` of them. Then the import's stages by themselves, in
// this process: copying and hashing the files, and measuring them (probe,
// poster, colour and print by the media worker) one at a time and on the
// measure pool. Prints figures and the machine's load; asserts nothing.
//
//   build/bench/board_media_bench [selection runs] [package images] [image side]
//   (defaults 20, 1,000 and 32 pixels; the entry cap of a package is the
//   count that opens in about a minute with 1-pixel images on 2 cores:
//   taskset -c 0,1 build/bench/board_media_bench 1 2000 1)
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
    std::snprintf(name, sizeof name, "img%04d.png", i);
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

void unpack_images(const fs::path& root, int count, int side) {
  const fs::path images = root / "images";
  fs::create_directories(images);
  const auto made = run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                 "testsrc=s=" + std::to_string(side) + "x" + std::to_string(side) + ":r=1000",
                                 "-frames:v", std::to_string(count), (images / "img%04d.png").string()});
  if (made.exit_code != 0) {
    std::printf("ffmpeg failed: %s", made.err.c_str());
    return;
  }
  Json files = Json::array(), nodes = Json::array();
  std::string payload;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img%04d.png", i);
    const std::string bytes = read_file(images / name);
    files.push_back({{"asset", i}, {"name", name}, {"size", bytes.size()}});
    nodes.push_back({{"type", "asset"}, {"id", "n" + std::to_string(i)}, {"asset", i}});
    payload += bytes;
  }
  const std::string header = to_compact(Json{{"files", files}, {"zurar", {{"name", "千图"}, {"nodes", nodes}}}});
  write_file(root / "big.toviboard",
             "TOVIBOARD1\n" + big_endian(static_cast<uint32_t>(header.size())) + header + payload);

  const fs::path res = resources(root / "res-unpack");
  write_file(res / "native" / "bin" / "dialog.answer", (root / "big.toviboard").string());
  const std::string what = "zurarUnpack (" + std::to_string(count) + " PNG images, " + std::to_string(side) + " px)";
  const std::string add_what = "addPaths of the same files";
  std::printf("%s, beside %s: load %s\n", what.c_str(), add_what.c_str(), load_average().c_str());
  std::vector<double> totals, locks, adds, add_locks, ratios, yardsticks;
  for (int round = 0; round < 3; ++round) {
    // New libraries each round, so every round adds the same files.
    const fs::path library = root / ("lib-unpack-" + std::to_string(round));
    size_t nodes_made = 0;
    Held unpacked;
    {
      LibraryService lib(library, {{"TOVI_RESOURCES", res.string()}});
      Json reply;
      unpacked = with_lock_probe(library, [&] { reply = lib.call("zurarUnpack", Json::array(), 1800000); });
      nodes_made = reply.contains("result") ? reply["result"]["nodes"].size() : 0;
      std::printf("%-44s total %8.1f ms  write lock held %8.1f ms  nodes %zu%s\n", what.c_str(), unpacked.total_ms,
                  unpacked.lock_ms, nodes_made, error_of(reply).c_str());
    }

    // The library's own add of the same files, from the folder they were
    // made in, through the same kind of service.
    const fs::path add_library = root / ("lib-add-" + std::to_string(round));
    Held added;
    {
      LibraryService lib(add_library, {{"TOVI_RESOURCES", res.string()}});
      Json reply;
      added = with_lock_probe(add_library, [&] {
        reply = lib.call("addPaths", Json::array({Json::array({images.string()}), Json::object()}), 1800000);
      });
      const size_t assets = reply.contains("result") && reply["result"].is_array() ? reply["result"].size() : 0;
      std::printf("%-44s total %8.1f ms  write lock held %8.1f ms  assets %zu%s\n", add_what.c_str(), added.total_ms,
                  added.lock_ms, assets, error_of(reply).c_str());
    }
    totals.push_back(unpacked.total_ms);
    locks.push_back(unpacked.lock_ms);
    adds.push_back(added.total_ms);
    add_locks.push_back(added.lock_ms);
    ratios.push_back(unpacked.total_ms / added.total_ms);

    // The yardstick of earlier figures: copying the same files and hashing
    // the copies.
    const fs::path copies = root / ("copies-" + std::to_string(round));
    fs::create_directories(copies);
    const auto copy_start = Clock::now();
    const auto copied = run_process(
        {"sh", "-c", "cp \"$0\"/*.png \"$1\"/ && sha256sum \"$1\"/*.png >/dev/null", images.string(), copies.string()});
    yardsticks.push_back(ms_since(copy_start));
    if (copied.exit_code != 0) std::printf("cp + sha256sum failed: %s", copied.err.c_str());
    fs::remove_all(library);
    fs::remove_all(add_library);
    fs::remove_all(copies);
  }
  const auto [total_min, total_median] = min_median(totals);
  const auto [lock_min, lock_median] = min_median(locks);
  const auto [add_min, add_median] = min_median(adds);
  const auto [add_lock_min, add_lock_median] = min_median(add_locks);
  const auto [ratio_min, ratio_median] = min_median(ratios);
  const auto [copy_min, copy_median] = min_median(yardsticks);
  std::printf("3 rounds (load %s):\n", load_average().c_str());
  std::printf("%-44s min %8.1f ms  median %8.1f ms\n", "  zurarUnpack", total_min, total_median);
  std::printf("%-44s min %8.1f ms  median %8.1f ms\n", "  its write lock held", lock_min, lock_median);
  std::printf("%-44s min %8.1f ms  median %8.1f ms\n", "  addPaths of the same files", add_min, add_median);
  std::printf("%-44s min %8.1f ms  median %8.1f ms\n", "  its write lock held", add_lock_min, add_lock_median);
  std::printf("%-44s min %8.2f x   median %8.2f x\n", "  zurarUnpack / addPaths, each round", ratio_min, ratio_median);
  std::printf("%-44s min %8.1f ms  median %8.1f ms\n", "  cp + sha256sum of the same files", copy_min, copy_median);
  stages(images, res, count, copy_min, copy_median);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 20);
  TempDir dir;
  selection_round_trip(dir.path(), runs);
  unpack_images(dir.path(), std::max(1, argc > 2 ? std::atoi(argv[2]) : 1000),
                std::max(1, argc > 3 ? std::atoi(argv[3]) : 32));
  return 0;
}
